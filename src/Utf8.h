#ifndef SENSORNET_UTF8_H_
#define SENSORNET_UTF8_H_

#include <string_view>

namespace sensornet {

// Whether `text` is well-formed UTF-8 as RFC 3629 defines it: every code point in its shortest
// encoding (no overlong forms), none of the surrogates U+D800 to U+DFFF, none above U+10FFFF,
// and no sequence cut short. The empty text is valid.
bool isValidUtf8(std::string_view text);

}  // namespace sensornet

#endif  // SENSORNET_UTF8_H_
