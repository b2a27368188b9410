// SPDX-License-Identifier: MIT
#ifndef SENSORNET_REPORT_HTMLTEXT_H_
#define SENSORNET_REPORT_HTMLTEXT_H_

#include <string>
#include <string_view>

namespace sensornet::report {

// Appends `text` as HTML text or as the value of a quoted attribute: & < > " ' become character
// references, so no text from outside (a topic, a corrupt record, a path) can close an element or
// an attribute. Bytes that are not well-formed UTF-8 and control characters other than tab and
// newline (which HTML either refuses or shows as nothing) become U+FFFD, one for each byte.
void appendEscaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

}  // namespace sensornet::report

#endif  // SENSORNET_REPORT_HTMLTEXT_H_
