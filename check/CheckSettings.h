// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_CHECKSETTINGS_H_
#define SENSORNET_CHECK_CHECKSETTINGS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/Fleet.h"
#include "src/Program.h"

namespace sensornet::check {

// What a capture is checked against: its seed, when known, the subscription it was published with
// (by default that of `sensornet`), and the clock that stamped it.
struct CheckSettings {
  // The most generations a live run may skip between two reports: a minute of the program's
  // generator. A generation and its rendering cost about 35 us, so a report that matches no
  // candidate costs about 2 ms before it is reported.
  static constexpr std::size_t kDefaultLookAhead = 60;

  std::optional<std::uint32_t> seed;  // none: recovered from the first complete report
  Criteria criteria = programCriteria();
  std::string subscriber = std::string(kProgramSubscriber);
  std::size_t lookAhead = kDefaultLookAhead;
  // How the generations were stamped: the system clock at each generation (a live `sensornet`,
  // or the feed's default), or the feed's --clock virtual (virtualClockReading).
  fleet::Clock clock = fleet::Clock::kReal;
  // The pause between two generations in milliseconds (0: none, as fast as they come).
  std::uint32_t periodMs = 1000;
  // Without a seed, the seeds tried are those of the whole seconds from this many before the
  // first complete report's stamp up to its own.
  std::uint32_t searchBackSeconds = 600;
  // The most work the search for the first report may do, in generations (one replayed costs 1,
  // one rendered and compared 4, at about 15 us each): the search of 600 s behind a live run does
  // about 220,000; this is about 4 s.
  static constexpr std::uint64_t kDefaultSearchBudget = std::uint64_t{1} << 18;
  std::uint64_t searchBudget = kDefaultSearchBudget;
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_CHECKSETTINGS_H_
