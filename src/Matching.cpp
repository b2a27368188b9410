// SPDX-License-Identifier: MIT
#include "src/Matching.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace sensornet {
namespace {

// A quantity's key is its name without the first letter, so either case may start the name.
struct QuantityText {
  std::string_view key;
  std::string_view name;
};

constexpr QuantityText kQuantityTexts[] = {
    {"cceleration", "acceleration"}, {"emperature", "temperature"}, {"ressure", "pressure"}};

const QuantityText& textOf(Quantity q) { return kQuantityTexts[static_cast<std::size_t>(q)]; }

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

constexpr Quantity kA = Quantity::kAcceleration;
constexpr Quantity kT = Quantity::kTemperature;
constexpr Quantity kP = Quantity::kPressure;

// Quantity before slot: every acceleration rule comes first, then temperature (which takes "<"
// before ">"), then pressure. Because an operator text is also found inside a longer one, ">="
// reaches the ">" rule first, so a value strictly above the threshold wins over an equal one.
constexpr Rule kRules[] = {
    {kA, kGreater},      {kA, kLess},      {kA, kGreaterEqual}, {kA, kLessEqual},
    {kA, kNotEqual},     {kA, kEqual},     {kT, kLess},         {kT, kGreater},
    {kT, kGreaterEqual}, {kT, kLessEqual}, {kT, kNotEqual},     {kT, kEqual},
    {kP, kGreater},      {kP, kLess},      {kP, kGreaterEqual}, {kP, kLessEqual},
    {kP, kNotEqual},     {kP, kEqual},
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

struct Hit {
  std::size_t sample;
  double value;
};

// The value of one sample that satisfies the comparison: the sample itself, or the first of its
// axes x, y, z.
std::optional<double> satisfying(double v, Comparison c, double threshold) {
  if (satisfies(v, c, threshold)) return v;
  return std::nullopt;
}
std::optional<double> satisfying(const std::array<double, Notification::kAxes>& row, Comparison c,
                                 double threshold) {
  for (const double v : row)
    if (satisfies(v, c, threshold)) return v;
  return std::nullopt;
}

template <class Table>
std::optional<Hit> scan(const Table& table, Comparison c, double threshold) {
  for (std::size_t k = 0; k < table.size(); ++k)
    if (const std::optional<double> v = satisfying(table[k], c, threshold)) return Hit{k, *v};
  return std::nullopt;
}

std::optional<Hit> scan(const Notification& n, Quantity q, Comparison c, double threshold) {
  switch (q) {
    case Quantity::kAcceleration:
      return scan(n.acceleration(), c, threshold);
    case Quantity::kTemperature:
      return scan(n.temperature(), c, threshold);
    case Quantity::kPressure:
      break;
  }
  return scan(n.pressure(), c, threshold);
}

}  // namespace

std::string_view quantityName(Quantity q) { return textOf(q).name; }

std::optional<Match> findMatch(const Criteria& criteria, const Notification& data) {
  for (std::size_t r = 0; r < std::size(kRules); ++r) {
    const Rule& rule = kRules[r];
    for (std::size_t slot = 0; slot < criteria.size(); ++slot) {
      const std::string& criterion = criteria[slot];
      if (criterion.find(textOf(rule.quantity).key) == std::string::npos) continue;
      const std::size_t at = criterion.find(rule.op.text);
      if (at == std::string::npos) continue;
      const std::optional<double> threshold =
          readThreshold(criterion, at + rule.op.thresholdOffset);
      if (!threshold) continue;
      const std::optional<Hit> hit = scan(data, rule.quantity, rule.op.comparison, *threshold);
      if (hit) return Match{r, slot, rule.quantity, hit->sample, hit->value};
    }
  }
  return std::nullopt;
}

void writePublicationLine(FlushPointWriter& w, std::string_view subscriber,
                          const Criteria& criteria, const Match& match) {
  w.literal("Notification published to ");
  w.text(subscriber);
  w.literal(" with criteria ");
  w.text(criteria[match.slot]);
  switch (match.quantity) {
    case Quantity::kAcceleration:
      w.literal("\nAcceleration in sample ");
      break;
    case Quantity::kTemperature:
      w.literal("\nTemperature in sample ");
      break;
    case Quantity::kPressure:
      w.literal("\nPressure in sample ");
      break;
  }
  w.number(static_cast<std::uint32_t>(match.sample + 1));
  w.literal(" :");
  w.number(match.value);
  w.endLine();
}

}  // namespace sensornet
