#include "Notification.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "FlushPointWriter.h"

namespace {

// ---- Criteria matching ----

enum class Samples { kAcceleration, kTemperature, kPressure };

// A quantity's key is its name without the first letter, so either case may start the name.
struct Quantity {
  Samples samples;
  std::string_view key;
  std::string_view label;  // printed before the sample number
};

constexpr Quantity kAcceleration{Samples::kAcceleration, "cceleration",
                                 "\nAcceleration in sample "};
constexpr Quantity kTemperature{Samples::kTemperature, "emperature", "\nTemperature in sample "};
constexpr Quantity kPressure{Samples::kPressure, "ressure", "\nPressure in sample "};

enum class Comparison { kGreater, kLess, kGreaterEqual, kLessEqual, kNotEqual, kEqual };

struct Operator {
  std::string_view text;
  // The threshold starts this far from the operator: past it and one more character, normally
  // the space before the number.
  std::size_t thresholdOffset;
  Comparison comparison;
};

constexpr Operator kGreater{">", 2, Comparison::kGreater};
constexpr Operator kLess{"<", 2, Comparison::kLess};
constexpr Operator kGreaterEqual{">=", 3, Comparison::kGreaterEqual};
constexpr Operator kLessEqual{"<=", 3, Comparison::kLessEqual};
constexpr Operator kNotEqual{"!=", 3, Comparison::kNotEqual};
constexpr Operator kEqual{"=", 2, Comparison::kEqual};

struct Rule {
  Quantity quantity;
  Operator op;
};

// Quantity before slot: every acceleration rule comes first, then temperature (which takes "<"
// before ">"), then pressure. Because an operator text is also found inside a longer one, ">="
// reaches the ">" rule first, so a value strictly above the threshold wins over an equal one.
constexpr Rule kRules[] = {
    {kAcceleration, kGreater},   {kAcceleration, kLess},     {kAcceleration, kGreaterEqual},
    {kAcceleration, kLessEqual}, {kAcceleration, kNotEqual}, {kAcceleration, kEqual},
    {kTemperature, kLess},       {kTemperature, kGreater},   {kTemperature, kGreaterEqual},
    {kTemperature, kLessEqual},  {kTemperature, kNotEqual},  {kTemperature, kEqual},
    {kPressure, kGreater},       {kPressure, kLess},         {kPressure, kGreaterEqual},
    {kPressure, kLessEqual},     {kPressure, kNotEqual},     {kPressure, kEqual},
};

// IEEE comparisons: a NaN on either side satisfies only "!=".
bool satisfies(double v, Comparison c, double threshold) {
  switch (c) {
    case Comparison::kGreater:
      return v > threshold;
    case Comparison::kLess:
      return v < threshold;
    case Comparison::kGreaterEqual:
      return v >= threshold;
    case Comparison::kLessEqual:
      return v <= threshold;
    case Comparison::kNotEqual:
      return v != threshold;
    case Comparison::kEqual:
      break;
  }
  return v == threshold;
}

// The threshold that starts at `position`, read by the standard decimal conversion: leading white
// space skipped, the longest prefix that reads as a number taken, the rest ignored. Empty when
// the position lies beyond the end, when no number follows, or when the value is out of the range
// of a double: such a criterion is passed over like one that does not qualify.
std::optional<double> readThreshold(const std::string& criterion, std::size_t position) {
  if (position > criterion.size()) return std::nullopt;
  const char* const start = criterion.c_str() + position;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(start, &end);
  if (end == start || errno == ERANGE) return std::nullopt;
  return value;
}

struct Match {
  std::size_t sample;  // 0-based
  double value;
};

}  // namespace

Notification::Notification() : GPS_position_indicator("GP") {}

void Notification::publish(const Notification& notificationObject) const {
  publish(notificationObject, std::cout);
}

void Notification::publish(const Notification& notificationObject, std::ostream& out) const {
  const Notification& n = notificationObject;
  std::unique_lock<std::mutex> lock(n.generationMutex);
  n.firstGeneration.wait(lock, [&n] { return n.generated; });

  FlushPointWriter w(out);
  writeReport(n, w);
  writeMatch(n, w);
}

void Notification::writeReport(const Notification& n, FlushPointWriter& w) {
  const DateTime& stamp = *n.currentTime;
  w.literal("\n\n");
  w.repeat('*', 80);
  w.literal("\nNotification coming from: ");
  w.text(n.stringNodeNames[0]);
  w.literal(" at: ");
  w.stamp(stamp);
  w.repeat('*', 80);
  w.endLine();

  const auto axisTable = [&w](const AxisTable& table, const auto& header, const auto& spacer) {
    for (const auto& row : table) {
      w.literal(header);
      w.endLine();
      for (const double v : row) {
        w.number(v);
        w.literal(spacer);
      }
      w.character('\n');
    }
    w.literal("\n\n\n");
    w.flush();
  };
  const auto sampleTable = [&w](const SampleTable& table, const auto& label) {
    for (const double v : table) {
      w.literal(label);
      w.endLine();
      w.number(v);
      w.endLine();
    }
    w.literal("\n\n\n");
    w.flush();
  };
  axisTable(n.accelerationData, "Acceleration x        Acceleration y        Acceleration z",
            "                ");
  axisTable(n.magnetometerData, "Mag.Field x        Mag.Field y        Mag.Field z",
            "             ");
  sampleTable(n.temperatureData, "Temperature:");
  sampleTable(n.pressureData, "Pressure:");
  sampleTable(n.humidityData, "Humidity:");
  axisTable(n.gyroscopeData, "Ang.vel x        Ang.vel y        Ang.vel z", "         ");

  w.literal("GPS Data:");
  w.endLine();
  for (std::size_t f = 0; f < kFixes; ++f) {
    w.timeText(stamp);
    w.character(' ');
    w.number(n.lattitude[f]);
    w.character(' ');
    w.character(n.northSouth[f]);
    w.character(' ');
    w.number(n.longitude[f]);
    w.character(' ');
    w.character(n.eastWest[f]);
    w.character(' ');
    w.number(n.quality_indicator[f]);
    w.character(' ');
    w.number(n.no_of_satellites[f]);
    w.character(' ');
    w.number(n.horizontal_precision[f]);
    w.character(' ');
    w.number(n.altitude[f]);
    w.character(' ');
    w.character(n.altitudeUnit[f]);
    w.character(' ');
    w.number(n.geoidal_seperation[f]);
    w.character(' ');
    w.character(n.geoidal_seperation_units[f]);
    w.character(' ');
    w.number(n.correctionAge[f]);
    w.character(' ');
    w.number(n.correctionStation[f]);
    w.character(' ');
    w.character('*');
    w.number(n.checksum[f]);
    // The first line keeps a space after its checksum; the second is followed by an empty line.
    w.character(f == 0 ? ' ' : '\n');
    w.endLine();
  }
}

// Rule, then slot, then sample, then axis: the first satisfying value ends the matching.
void Notification::writeMatch(const Notification& n, FlushPointWriter& w) const {
  const auto scan = [&n](Samples samples, Comparison c, double threshold) -> std::optional<Match> {
    if (samples == Samples::kAcceleration) {
      for (std::size_t k = 0; k < kSamples; ++k)
        for (const double v : n.accelerationData[k])
          if (satisfies(v, c, threshold)) return Match{k, v};
      return std::nullopt;
    }
    const SampleTable& table =
        samples == Samples::kTemperature ? n.temperatureData : n.pressureData;
    for (std::size_t k = 0; k < kSamples; ++k)
      if (satisfies(table[k], c, threshold)) return Match{k, table[k]};
    return std::nullopt;
  };

  for (const Rule& rule : kRules) {
    for (const std::string& criterion : subsciption_message) {
      if (criterion.find(rule.quantity.key) == std::string::npos) continue;
      const std::size_t at = criterion.find(rule.op.text);
      if (at == std::string::npos) continue;
      const std::optional<double> threshold =
          readThreshold(criterion, at + rule.op.thresholdOffset);
      if (!threshold) continue;
      const std::optional<Match> match =
          scan(rule.quantity.samples, rule.op.comparison, *threshold);
      if (!match) continue;
      w.literal("Notification published to ");
      w.text(subsciberID);
      w.literal(" with criteria ");
      w.text(criterion);
      w.text(rule.quantity.label);
      w.number(static_cast<std::uint32_t>(match->sample + 1));
      w.literal(" :");
      w.number(match->value);
      w.endLine();
      return;
    }
  }
}

void Notification::writeNodeNames() {
  // "N" and the node's number: the digits are written afresh into `ss` for every name, so no name
  // carries digits of an earlier one. Two-character names fit the string's own storage, so this
  // allocates nothing once the names exist.
  for (std::size_t i = 0; i < kNodeNames; ++i) {
    char ss[8] = {'N'};
    const char* const end = std::to_chars(ss + 1, ss + sizeof ss, i + 1).ptr;
    stringNodeNames[i].assign(ss, static_cast<std::size_t>(end - ss));
  }
}

void Notification::protectedCreateRandomNotification() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The calendar time in whole seconds, low 32 bits.
  const auto seed = static_cast<std::uint32_t>(now.time_since_epoch().count());
  runGenerator(seed, std::chrono::seconds{1}, std::stop_token{});
}

void Notification::runGenerator(std::uint32_t seed, std::chrono::nanoseconds period,
                                const std::stop_token& stop) {
  // One engine for the whole run: each generation continues where the previous one ended.
  std::mt19937 rng(seed);
  while (!stop.stop_requested()) {
    generate(rng);
    // Outside the lock: a publication waits at most for one generation, never for a sleep.
    std::this_thread::sleep_for(period);
  }
}
