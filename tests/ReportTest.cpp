// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/Generation.h"
#include "src/Node.h"
#include "src/Report.h"
#include "testing/NotificationProbe.h"
#include "testing/RecordingBuffer.h"

namespace {

using namespace sensornet::testing;

using namespace std::chrono;

// 5 March 2024 11:07:09.042 UTC: "Tue Mar 5 14:07:09:042 2024" in local time.
const DateTime::ClockReading kReading = milliseconds{1709636829042};

// The report rendered a second way: the classic formatted stream path, with std::endl and
// std::flush at each flush point and the asterisks put one by one.
void renderClassic(const Notification& n, std::ostream& os) {
  // The stamp is dereferenced without a check, so the notification must already be generated; the
  // fixture's constructor does that before any test runs.
  const DateTime& stamp = *n.time();
  os << "\n\n";
  for (std::size_t i = 0; i < sensornet::kReportStars; ++i) os.put('*');
  os << "\n";
  os << "Notification coming from: " << n.nodeNames()[0] << " at: " << stamp;
  for (std::size_t i = 0; i < sensornet::kReportStars; ++i) os.put('*');
  // This std::endl is the first flush point. Every std::endl and std::flush below adds one sync to
  // the recording buffer, and the test compares both their number and their positions with the
  // fast path's.
  os << std::endl;
  // Each table row takes two lines: the header, flushed, then the three values, each followed by
  // the spacer, so a value line ends in spaces. The table then ends with three blank lines and one
  // flush.
  const auto axis = [&os](const Notification::AxisTable& t, const char* header,
                          const char* spacer) {
    for (const auto& row : t) {
      os << header << std::endl;
      for (const double v : row) os << v << spacer;
      os << "\n";
    }
    os << "\n\n\n" << std::flush;
  };
  // Each sample takes a label line and a value line, both flushed, so a table of 100 samples also
  // fills 200 lines and gets the same three-blank-line tail.
  const auto single = [&os](const Notification::SampleTable& t, const char* label) {
    for (const double v : t) os << label << std::endl << v << std::endl;
    os << "\n\n\n" << std::flush;
  };
  axis(n.acceleration(), "Acceleration x        Acceleration y        Acceleration z",
       "                ");
  axis(n.magneticField(), "Mag.Field x        Mag.Field y        Mag.Field z", "             ");
  single(n.temperature(), "Temperature:");
  single(n.pressure(), "Pressure:");
  single(n.humidity(), "Humidity:");
  axis(n.angularVelocity(), "Ang.vel x        Ang.vel y        Ang.vel z", "         ");
  os << "GPS Data:" << std::endl;
  // The first fix line ends in a space before std::endl. The second ends at its checksum, then
  // "\n" and std::endl, which leaves an empty line before the report's last newline.
  for (std::size_t f = 0; f < 2; ++f) {
    const Notification::GpsFix x = n.fix(f);
    // get_time gives the time-of-day prefix that starts both GPS lines, such as "14:07:09:042 ".
    os << stamp.get_time() << " " << x.lattitude << " " << x.northSouth << " " << x.longitude << " "
       << x.eastWest << " " << x.quality_indicator << " " << x.no_of_satellites << " "
       << x.horizontal_precision << " " << x.altitude << " " << x.altitudeUnit << " "
       << x.geoidal_seperation << " " << x.geoidal_seperation_units << " " << x.correctionAge << " "
       << x.correctionStation << " "
       << "*" << x.checksum << (f == 0 ? " " : "\n") << std::endl;
  }
}

// Splits at each newline and keeps whatever follows the last one as a final element, so n newlines
// give n + 1 elements; "a\nb" gives {"a", "b"} and "a\n" gives {"a", ""}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    std::mt19937 rng(5489);
    data.generate(rng, kReading);
  }
  std::string publish() {
    std::ostringstream out;
    // Each call renders into a fresh ostringstream, so the string holds exactly one report.
    sensornet::writePublication(out, data, quiet);
    return out.str();
  }
  const Subscription quiet;  // default criteria: the report and nothing after it
  Notification data;
};

TEST_F(ReportTest, MatchesClassicRenderingByteForByteAndFlushForFlush) {
  RecordingBuffer fast;
  std::ostream fastStream(&fast);
  sensornet::writePublication(fastStream, data, quiet);
  RecordingBuffer classic;
  std::ostream classicStream(&classic);
  renderClassic(data, classicStream);

  // The fast path must match the classic one byte for byte and sync for sync.
  EXPECT_EQ(fast.bytes, classic.bytes);
  EXPECT_EQ(fast.syncs, classic.syncs);
  EXPECT_EQ(fast.syncs.size(), sensornet::kReportFlushPoints);
  EXPECT_EQ(fast.syncs.back(), fast.bytes.size());  // nothing left unflushed
  EXPECT_EQ(fast.maxWritesPerFlush, 1U);            // one write per flush point
  EXPECT_EQ(static_cast<std::size_t>(std::count(fast.bytes.begin(), fast.bytes.end(), '\n')),
            sensornet::kReportLines);
}

TEST_F(ReportTest, LineStructure) {
  const std::vector<std::string> l = lines(publish());
  ASSERT_EQ(l.size(), sensornet::kReportLines + 1);  // nothing after the last newline
  const std::string stars(sensornet::kReportStars, '*');
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], stars);
  EXPECT_EQ(l[3], "Notification coming from: N1 at: Tue Mar 5 14:07:09:042 2024");
  EXPECT_EQ(l[4], stars);
  EXPECT_EQ(l[5], "Acceleration x        Acceleration y        Acceleration z");
  EXPECT_EQ(l[6].substr(0, 9), "-7.15194 ");
  const struct {
    std::size_t first;
    const char* header;
  } tables[] = {{5, "Acceleration x        Acceleration y        Acceleration z"},
                {208, "Mag.Field x        Mag.Field y        Mag.Field z"},
                {411, "Temperature:"},
                {614, "Pressure:"},
                {817, "Humidity:"},
                {1020, "Ang.vel x        Ang.vel y        Ang.vel z"}};
  // The tables start 203 lines apart: 200 lines for 100 header/value pairs plus three blank lines.
  // For example, 5 + 203 = 208 for the magnetic field, and the last table ends at 1020 + 203 =
  // 1223, where "GPS Data:" stands.
  for (const auto& t : tables) {
    SCOPED_TRACE(t.header);
    for (std::size_t k = 0; k < 100; ++k) {
      ASSERT_EQ(l[t.first + 2 * k], t.header);
      ASSERT_FALSE(l[t.first + 2 * k + 1].empty());
      ASSERT_NE(l[t.first + 2 * k + 1], t.header);
    }
    for (std::size_t e = 200; e < 203; ++e) EXPECT_EQ(l[t.first + e], "");
  }
  EXPECT_EQ(l[1223], "GPS Data:");
  EXPECT_EQ(l[1224].substr(0, 13), "14:07:09:042 ");
  EXPECT_EQ(l[1225].substr(0, 13), "14:07:09:042 ");
  // The first fix line keeps its trailing space; the second ends right at the checksum.
  EXPECT_EQ(l[1224].substr(l[1224].size() - 4), "*23 ");
  EXPECT_EQ(l[1225].substr(l[1225].size() - 3), "*31");
  EXPECT_EQ(l[1226], "");
  EXPECT_EQ(l[1227], "");
}

TEST_F(ReportTest, NumberForm) {
  // Assigning through the probe overwrites the first acceleration row and the first eight
  // temperatures before publishing.
  NotificationProbe::acceleration(data)[0] = {1.5, -2.25, 9.80665};
  const struct {
    double value;
    const char* text;
  } numbers[] = {{98.76543, "98.7654"}, {0.0000123, "1.23e-05"}, {100.0, "100"}, {1e6, "1e+06"},
                 {-0.0001, "-0.0001"},  {123456.7, "123457"},    {0.5, "0.5"},   {-89.2, "-89.2"}};
  for (std::size_t i = 0; i < std::size(numbers); ++i)
    NotificationProbe::temperature(data)[i] = numbers[i].value;
  const std::vector<std::string> l = lines(publish());
  const std::string spaces(16, ' ');
  // Every value is followed by the 16-space spacer: 3 + 5 + 7 characters plus 48 spaces make 63.
  EXPECT_EQ(l[6], "1.5" + spaces + "-2.25" + spaces + "9.80665" + spaces);
  EXPECT_EQ(l[6].size(), 63U);
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    EXPECT_EQ(l[412 + 2 * i], numbers[i].text) << numbers[i].value;
  }
}

// A caller's stream settings shape nothing of the report and are left as they were.
TEST_F(ReportTest, IgnoresAndKeepsStreamSettings) {
  const std::string plain = publish();
  std::ostringstream styled;
  // Base, sign, notation, case, fill, precision and width are all moved off their defaults; the
  // report must still equal the plain one.
  styled << std::hex << std::showpos << std::scientific << std::uppercase;
  styled.fill('#');
  styled.precision(2);
  styled.width(30);
  const auto flags = styled.flags();
  sensornet::writePublication(styled, data, quiet);
  EXPECT_EQ(styled.str(), plain);
  EXPECT_EQ(styled.flags(), flags);
  EXPECT_EQ(styled.fill(), '#');
  EXPECT_EQ(styled.precision(), 2);
}

TEST_F(ReportTest, EveryPublicationPrintsTheWholeReport) {
  const std::string first = publish();
  // Publishing the same data twice must give identical text, so one publication leaves nothing
  // that changes the next.
  EXPECT_EQ(publish(), first);
}

}  // namespace
