// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "src/Generation.h"
#include "src/Node.h"
#include "src/Program.h"
#include "src/Report.h"
#include "testing/NotificationProbe.h"

namespace {

using namespace sensornet::testing;

// A quiet NaN that a case stores as a sample value, to show that a ">" rule passes over it and
// goes on to the next axis.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A generated record whose matchable samples are then set to 0, so each case states only the
// values it needs.
class MatchingTest : public ::testing::Test {
 public:
  // Seed 1 makes the generated record the same on every run, so the report text compared in the
  // publication test stays fixed while only the samples are cleared.
  MatchingTest() {
    std::mt19937 rng(1);
    data.generate(rng, {});
    clearSamples();
  }

  // Sets every acceleration axis and every temperature and pressure sample to 0; the table test
  // calls it after each case so that no case's values reach the next.
  void clearSamples() {
    for (auto& row : acceleration()) row = {0, 0, 0};
    temperature().fill(0);
    pressure().fill(0);
  }

  // Each accessor returns a reference into `data` through the probe, so a case's writes change the
  // very record that `match` reads.
  Notification::AxisTable& acceleration() { return NotificationProbe::acceleration(data); }
  Notification::SampleTable& temperature() { return NotificationProbe::temperature(data); }
  Notification::SampleTable& pressure() { return NotificationProbe::pressure(data); }

  // Runs the probe's matcher with the three criteria as slots 0, 1 and 2 and returns all it wrote;
  // an empty string means no notification. The default id "N3" is the same as in `line`, so the
  // two agree unless a test passes another.
  std::string match(const std::string& c0, const std::string& c1, const std::string& c2,
                    const std::string& id = "N3") {
    std::ostringstream out;
    NotificationProbe::match(id, {c0, c1, c2}, data, out);
    return out.str();
  }

  Notification data;
};

// Builds the expected two-line notification: the header with id and criterion as given, then the
// quantity, a one-based sample number (index 4 is sample 5) and the value as the stream prints it,
// e.g. 98765.4321 as "98765.4" and 1e300 as "1e+300".
std::string line(const std::string& criterion, const std::string& quantity, int sample,
                 const std::string& value, const std::string& id = "N3") {
  return "Notification published to " + id + " with criteria " + criterion + "\n" + quantity +
         " in sample " + std::to_string(sample) + " :" + value + "\n";
}

// One table row: a name for the trace, the values to set, three criteria for the three slots and
// the exact expected output, empty where nothing may print.
struct MatchCase {
  const char* what;
  std::function<void(MatchingTest&)> setUp;
  const char* criteria[3];
  std::string expected;
};

// "xxxx" fills slots that must match nothing; each row starts from all-zero samples, so a rule
// such as "> -1" is met by sample 1.
TEST_F(MatchingTest, RulesSlotsSamplesAndThresholds) {
  const auto none = [](MatchingTest&) {};
  const MatchCase cases[] = {
      // The program's own subscription: acceleration before temperature before pressure.
      {"acceleration above 3",
       [](MatchingTest& t) {
         // Temperature and pressure also meet their rules here, yet only acceleration is reported:
         // index [4][2] is sample 5, axis z.
         t.acceleration()[4][2] = 5.5;
         t.temperature()[0] = 30;
         t.pressure()[0] = 40;
       },
       {"Acceleration > 3", "temperature > 24", "Pressure > 33"},
       line("Acceleration > 3", "Acceleration", 5, "5.5")},
      {"temperature when no acceleration",
       [](MatchingTest& t) { t.temperature()[9] = 30.25; },
       {"Acceleration > 3", "temperature > 24", "Pressure > 33"},
       line("temperature > 24", "Temperature", 10, "30.25")},
      {"pressure last",
       [](MatchingTest& t) { t.pressure()[0] = 98765.4321; },
       {"Acceleration > 3", "temperature > 24", "Pressure > 33"},
       line("Pressure > 33", "Pressure", 1, "98765.4")},
      {"nothing satisfies", none, {"Acceleration > 3", "temperature > 24", "Pressure > 33"}, ""},
      {"equal is neither above nor below",
       [](MatchingTest& t) { t.acceleration()[0][0] = 3; },
       {"Acceleration > 3", "Acceleration < 0", "xxxx"},
       ""},
      // Scan order: sample by sample, axes x, y, z within one.
      {"axis z of sample 1 before axis x of sample 2",
       [](MatchingTest& t) {
         // Index [0][2] is sample 1, axis z, and [1][0] is sample 2, axis x; the expected value 4
         // shows that all three axes of a sample are checked before the next sample.
         t.acceleration()[0][2] = 4;
         t.acceleration()[1][0] = 5;
       },
       {"Acceleration > 3", "xxxx", "xxxx"},
       line("Acceleration > 3", "Acceleration", 1, "4")},
      {"last sample is number 100",
       [](MatchingTest& t) { t.temperature()[99] = 25; },
       {"temperature > 24", "xxxx", "xxxx"},
       line("temperature > 24", "Temperature", 100, "25")},
      // ">=" and "<=" reach the strict rule first, then "=".
      {">= prefers a strictly greater value",
       [](MatchingTest& t) {
         // Sample 1 equals the threshold and sample 6 exceeds it; the expected sample 6 shows that
         // the strict pass covers every sample before any equal value is taken.
         t.acceleration()[0][0] = 3;
         t.acceleration()[5][1] = 4;
       },
       {"Acceleration >= 3", "xxxx", "xxxx"},
       line("Acceleration >= 3", "Acceleration", 6, "4")},
      {">= falls back to an equal value",
       [](MatchingTest& t) { t.acceleration()[2][1] = 3; },
       {"Acceleration >= 3", "xxxx", "xxxx"},
       line("Acceleration >= 3", "Acceleration", 3, "3")},
      {"<= prefers a strictly smaller value",
       [](MatchingTest& t) {
         // Every pressure is 50 except 10 (equal) at sample 2 and 9 (smaller) at sample 8; sample
         // 8 is expected.
         t.pressure().fill(50);
         t.pressure()[1] = 10;
         t.pressure()[7] = 9;
       },
       {"Pressure <= 10", "xxxx", "xxxx"},
       line("Pressure <= 10", "Pressure", 8, "9")},
      {"!= reports the first differing value",
       [](MatchingTest& t) { t.acceleration()[1][1] = 2; },
       {"Acceleration != 0", "xxxx", "xxxx"},
       line("Acceleration != 0", "Acceleration", 2, "2")},
      {"!= falls through to = when all are equal",
       none,
       {"Acceleration != 0", "xxxx", "xxxx"},
       line("Acceleration != 0", "Acceleration", 1, "0")},
      {"= alone",
       [](MatchingTest& t) { t.temperature()[3] = -1.5; },
       {"temperature = -1.5", "xxxx", "xxxx"},
       line("temperature = -1.5", "Temperature", 4, "-1.5")},
      // Quantity before slot; temperature takes "<" before ">".
      {"acceleration in slot 2 before temperature in slot 0",
       none,
       {"temperature > -1", "xxxx", "Acceleration > -1"},
       line("Acceleration > -1", "Acceleration", 1, "0")},
      {"temperature < before >",
       none,
       {"temperature > -1", "temperature < 1", "xxxx"},
       line("temperature < 1", "Temperature", 1, "0")},
      {"acceleration > before <",
       none,
       {"Acceleration < 1", "Acceleration > -1", "xxxx"},
       line("Acceleration > -1", "Acceleration", 1, "0")},
      {"pressure > before <",
       none,
       {"Pressure < 1", "Pressure > -1", "xxxx"},
       line("Pressure > -1", "Pressure", 1, "0")},
      {"slot order within one rule",
       [](MatchingTest& t) { t.pressure()[50] = 7; },
       {"Pressure > 100", "Pressure > 5", "Pressure > 6"},
       line("Pressure > 5", "Pressure", 51, "7")},
      // Thresholds: offset after the operator, white space skipped, trailing text ignored.
      {"no space loses the first digit",
       [](MatchingTest& t) { t.pressure()[0] = 4; },
       {"Pressure >33", "xxxx", "xxxx"},
       line("Pressure >33", "Pressure", 1, "4")},
      {"extra space and trailing text",
       [](MatchingTest& t) { t.acceleration()[9][0] = 2.6; },
       {"Acceleration >    2.5 m/s2", "xxxx", "xxxx"},
       line("Acceleration >    2.5 m/s2", "Acceleration", 10, "2.6")},
      {"operator before the name",
       [](MatchingTest& t) { t.acceleration()[0][1] = 1; },
       {"> 0.5 Acceleration", "xxxx", "xxxx"},
       line("> 0.5 Acceleration", "Acceleration", 1, "1")},
      // Names: either first letter, the rest exact; humidity and magnetic field never match.
      {"capital first letter",
       [](MatchingTest& t) { t.temperature()[0] = 25; },
       {"Temperature > 24", "xxxx", "xxxx"},
       line("Temperature > 24", "Temperature", 1, "25")},
      {"names in capitals, humidity and field never qualify",
       [](MatchingTest& t) { t.temperature()[0] = 25; },
       {"TEMPERATURE > 24", "Humidity > -1", "Mag.Field > -1"},
       ""},
      {"default criteria print nothing", none, {"xxxx", "xxxx", "xxxx"}, ""},
      // NaN thresholds and values satisfy only "!=".
      {"NaN threshold under >", none, {"Acceleration > nan", "xxxx", "xxxx"}, ""},
      {"NaN threshold under =", none, {"Acceleration = nan", "xxxx", "xxxx"}, ""},
      {"NaN threshold under !=",
       none,
       {"Acceleration != nan", "xxxx", "xxxx"},
       line("Acceleration != nan", "Acceleration", 1, "0")},
      {"NaN value is skipped by >",
       [](MatchingTest& t) {
         // Sample 1 axis x is NaN and axis y is 9, so the reported value 9 at sample 1 shows the
         // NaN was skipped, not taken as an end.
         t.acceleration()[0][0] = kNaN;
         t.acceleration()[0][1] = 9;
       },
       {"Acceleration > 3", "xxxx", "xxxx"},
       line("Acceleration > 3", "Acceleration", 1, "9")},
      {"infinite threshold",
       [](MatchingTest& t) { t.pressure()[0] = 1e300; },
       {"Pressure < inf", "xxxx", "xxxx"},
       line("Pressure < inf", "Pressure", 1, "1e+300")},
      // Unreadable thresholds are passed over; matching goes on with later slots and rules.
      {"unreadable thresholds are passed over",
       none,
       {"Acceleration >", "Acceleration > ", "temperature > -1"},
       line("temperature > -1", "Temperature", 1, "0")},
      {"one digit without a space leaves nothing",
       none,
       {"Pressure >3", "Pressure > abc", "Pressure < 1"},
       line("Pressure < 1", "Pressure", 1, "0")},
      {"out of range thresholds are passed over",
       none,
       {"Acceleration > 1e999", "Acceleration < -1e999", "Acceleration = 1e-999"},
       ""},
      {"unreadable in one rule, readable in the next",
       none,
       {"Acceleration < 1 >x", "xxxx", "xxxx"},
       line("Acceleration < 1 >x", "Acceleration", 1, "0")},
      {"subscriber ID and criterion printed as stored",
       [](MatchingTest& t) { t.acceleration()[0][0] = 1e6; },
       {"Acceleration > 0.0000123", "", ""},
       line("Acceleration > 0.0000123", "Acceleration", 1, "1e+06")},
  };
  // All rows share one fixture; SCOPED_TRACE adds the row's name to any failure so the failing
  // case can be found.
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    // `setUp` takes the fixture by reference, so the case writes straight into `data`.
    MatchingTest& self = *this;
    c.setUp(self);
    EXPECT_EQ(match(c.criteria[0], c.criteria[1], c.criteria[2]), c.expected);
    clearSamples();  // undo the case's values
  }
}

// 0.0000123 is printed as "1.23e-05", and the id "subscriber 7" appears verbatim in the header.
TEST_F(MatchingTest, SubscriberIdAppearsInTheLine) {
  acceleration()[0][0] = 0.0000123;
  EXPECT_EQ(match("Acceleration > 0", "", "", "subscriber 7"),
            line("Acceleration > 0", "Acceleration", 1, "1.23e-05", "subscriber 7"));
  // Texts longer than the output buffer arrive whole and in order.
  const std::string longId(10000, 'i');
  // The criterion still opens with a readable rule, so it matches; the 9000 trailing characters
  // are ignored for matching but printed whole.
  const std::string longCriterion = "Acceleration > 0 " + std::string(9000, 'c');
  EXPECT_EQ(match(longCriterion, "", "", longId),
            line(longCriterion, "Acceleration", 1, "1.23e-05", longId));
}

// The whole publication: the report, then the line, nothing between them; a node's publish
// prints what the writer prints for its subscription.
TEST_F(MatchingTest, PublishEndsWithTheMatchAfterTheReport) {
  // With default criteria `writePublication` writes the report and no line, so this output is the
  // report of the current data alone.
  const Subscription quiet;  // default criteria: the report alone
  std::ostringstream reportOnly;
  sensornet::writePublication(reportOnly, data, quiet);

  // Changing a sample after the first report is what makes the two reports differ, which the final
  // check relies on.
  acceleration()[4][2] = 5.5;
  std::ostringstream reportOnlyAgain;
  sensornet::writePublication(reportOnlyAgain, data, quiet);

  // The publisher subscribes with the subscription built from a default node; the expected line
  // uses the id "N3", which the test thus requires of that subscription.
  Node subscriberNode;
  Node publisher;
  publisher.subscribe(sensornet::programSubscription(subscriberNode));
  std::ostringstream full;
  publisher.publish(data, full);
  // The full publication must be the report of the changed data followed directly by the match
  // line, with nothing in between.
  EXPECT_EQ(full.str(), reportOnlyAgain.str() + line("Acceleration > 3", "Acceleration", 5, "5.5"));
  // Shows the report carries the sample values, so the equality above was checked against the
  // report of the changed record.
  EXPECT_NE(reportOnly.str(), reportOnlyAgain.str());
}

}  // namespace
