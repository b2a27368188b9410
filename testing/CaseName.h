// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_CASENAME_H_
#define SENSORNET_TESTING_CASENAME_H_

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace sensornet::testing {

// The name of a TEST_P case whose parameter has a `name` in words: "a record dropped, --strict"
// as ARecordDroppedStrict (letters and digits only, as gtest requires).
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  bool upper = true;
  for (const char c : std::string(info.param.name)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) {
      name += upper ? static_cast<char>(std::toupper(u)) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_CASENAME_H_
