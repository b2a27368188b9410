// SPDX-License-Identifier: MIT
#include "src/Report.h"

#include <cassert>

namespace sensornet {

void writeReport(const Notification& n, FlushPointWriter& w) {
  // The one time stamp is used for the header and again at the start of every GPS line.
  assert(n.time().has_value());
  const DateTime& stamp = *n.time();
  // The two newlines plus the first row of stars are the kReportStart text; the header then runs
  // on into the second row of stars on the same line.
  w.literal("\n\n");
  w.repeat('*', kReportStars);
  w.literal("\nNotification coming from: ");
  // Only the first node name is printed.
  w.text(n.nodeNames()[0]);
  w.literal(" at: ");
  w.stamp(stamp);
  w.repeat('*', kReportStars);
  w.endLine();

  // In each row, the header line ends with endLine and the values, each followed by the spacer,
  // end with a plain '\n'. Each axis table therefore adds 100 header flush points plus the one at
  // its flush, as kReportFlushPoints counts.
  const auto axisTable = [&w](const Notification::AxisTable& table, const auto& header,
                              const auto& spacer) {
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
  // Both the label and the value end with endLine, so each sample adds two flush points (200 per
  // table, plus the closing flush).
  const auto sampleTable = [&w](const Notification::SampleTable& table, const auto& label) {
    for (const double v : table) {
      w.literal(label);
      w.endLine();
      w.number(v);
      w.endLine();
    }
    w.literal("\n\n\n");
    w.flush();
  };
  axisTable(n.acceleration(), "Acceleration x        Acceleration y        Acceleration z",
            "                ");
  axisTable(n.magneticField(), "Mag.Field x        Mag.Field y        Mag.Field z",
            "             ");
  sampleTable(n.temperature(), "Temperature:");
  sampleTable(n.pressure(), "Pressure:");
  sampleTable(n.humidity(), "Humidity:");
  axisTable(n.angularVelocity(), "Ang.vel x        Ang.vel y        Ang.vel z", "         ");

  w.literal("GPS Data:");
  w.endLine();
  // There are kFixes GPS lines; "GPS Data:" and these lines make the last three flush points and
  // four newlines.
  for (std::size_t f = 0; f < Notification::kFixes; ++f) {
    const Notification::GpsFix x = n.fix(f);
    w.timeText(stamp);
    w.character(' ');
    w.number(x.lattitude);
    w.character(' ');
    w.character(x.northSouth);
    w.character(' ');
    w.number(x.longitude);
    w.character(' ');
    w.character(x.eastWest);
    w.character(' ');
    w.number(x.quality_indicator);
    w.character(' ');
    w.number(x.no_of_satellites);
    w.character(' ');
    w.number(x.horizontal_precision);
    w.character(' ');
    w.number(x.altitude);
    w.character(' ');
    w.character(x.altitudeUnit);
    w.character(' ');
    w.number(x.geoidal_seperation);
    w.character(' ');
    w.character(x.geoidal_seperation_units);
    w.character(' ');
    w.number(x.correctionAge);
    w.character(' ');
    w.number(x.correctionStation);
    w.character(' ');
    w.character('*');
    w.number(x.checksum);
    // The first line keeps a space after its checksum; the second is followed by an empty line.
    w.character(f == 0 ? ' ' : '\n');
    w.endLine();
  }
}

void writePublication(std::ostream& out, const Notification& data, std::string_view subscriber,
                      const Criteria& criteria, const std::optional<Match>& match) {
  FlushPointWriter w(out);
  writeReport(data, w);
  // With no match, the report stands alone and no publication line follows.
  if (match) writePublicationLine(w, subscriber, criteria, *match);
}

void writePublication(std::ostream& out, const Notification& data, std::string_view subscriber,
                      const Criteria& criteria) {
  // Finds the match here, so callers need neither a node nor a precomputed match.
  writePublication(out, data, subscriber, criteria, findMatch(criteria, data));
}

void writePublication(std::ostream& out, const Notification& data,
                      const Subscription& subscription) {
  writePublication(out, data, subscription.subscriberId(), subscription.criteria());
}

}  // namespace sensornet
