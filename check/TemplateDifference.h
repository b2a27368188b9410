// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_TEMPLATEDIFFERENCE_H_
#define SENSORNET_CHECK_TEMPLATEDIFFERENCE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sensornet::check::internal {

// Where a received record first differs from the replayed one, by the JSON path of the replayed
// record's value there and the two values: "differs at $.gps.lat: expected 48.1, got 48.2". A
// value is the whole JSON scalar holding that byte (a string with its quotes), or the text from
// that byte when it falls on the document's punctuation; "the record's end" when one of them
// ends there. A value of printable ASCII is shown as it is, any other between single quotes with
// its bytes escaped (ShownText.h).
// REQUIRES: `expected` came from RecordTemplate::render(); expected != got.
std::string templateDifference(std::string_view expected, std::string_view got);

// The JSON scalar of `text` holding byte `at` (see above); empty when at >= text.size().
std::string_view valueAt(std::string_view text, std::size_t at);

}  // namespace sensornet::check::internal

#endif  // SENSORNET_CHECK_TEMPLATEDIFFERENCE_H_
