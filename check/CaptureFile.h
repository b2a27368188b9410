// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_CAPTUREFILE_H_
#define SENSORNET_CHECK_CAPTUREFILE_H_

#include <functional>
#include <string>
#include <string_view>

#include "check/InputReader.h"

namespace sensornet::check {

// Opens the capture `file` (standard input when empty), runs `check` on a reader of it with the
// capture's name for messages ("standard input", or the file as given), closes it and returns
// the status `check` returned. A file that cannot be opened is captureError("cannot open ...").
int withCapture(const std::string& file,
                const std::function<int(InputReader& in, const std::string& name)>& check);

// A capture that cannot be opened or read: "sensornet-check: error: <what>" on standard error,
// status 2.
int captureError(std::string_view what);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_CAPTUREFILE_H_
