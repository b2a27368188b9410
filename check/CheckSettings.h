#ifndef SENSORNET_CHECK_CHECKSETTINGS_H_
#define SENSORNET_CHECK_CHECKSETTINGS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Program.h"

namespace sensornet {

// What a capture is checked against: its seed, when known, and the subscription it was published
// with (by default that of `sensornet`).
struct CheckSettings {
  // The most generations a live run may skip between two reports: a minute of the program's
  // generator. A generation and its rendering cost about 35 us, so a report that matches no
  // candidate costs about 2 ms before it is reported.
  static constexpr std::size_t kDefaultLookAhead = 60;

  std::optional<std::uint32_t> seed;  // none: recovered from the first complete report
  Criteria criteria = programCriteria();
  std::string subscriber = std::string(kProgramSubscriber);
  std::size_t lookAhead = kDefaultLookAhead;
};

}  // namespace sensornet

#endif  // SENSORNET_CHECK_CHECKSETTINGS_H_
