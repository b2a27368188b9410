// SPDX-License-Identifier: MIT
#include "src/Csv.h"

#include <charconv>
#include <cstddef>

#include "src/DateTime.h"
#include "src/NumberText.h"
#include "src/TextCursor.h"

namespace sensornet {
namespace {

using internal::TextCursor;

// The start every row of a data set shares: "seq,time,epoch_ms,". 20 digits, the ISO 8601 text,
// a signed 64-bit count (20 bytes at most), three commas.
constexpr std::size_t kPrefixCapacity = 20 + DateTime::kIso8601Capacity + 20 + 3;
// One row after the prefix: the longest name ("angular_velocity") and its comma, three digits
// and a comma, an axis and a comma, a number, a line end (CR LF at most).
constexpr std::size_t kRowRoom = 17 + 4 + 2 + kShortestNumberCapacity + 2;

template <std::size_t N>
void rows(TextCursor& c, std::string_view prefix, const char (&name)[N],
          const Notification::SampleTable& t, std::string_view lineEnd) {
  for (std::size_t k = 0; k < t.size(); ++k) {
    c.text(prefix);
    c.literal(name);
    c.character(',');
    c.whole(k + 1);
    c.literal(",,");
    c.shortest(t[k]);
    c.text(lineEnd);
  }
}

template <std::size_t N>
void rows(TextCursor& c, std::string_view prefix, const char (&name)[N],
          const Notification::AxisTable& t, std::string_view lineEnd) {
  static constexpr char kAxes[] = {'x', 'y', 'z'};
  for (std::size_t k = 0; k < t.size(); ++k) {
    for (std::size_t a = 0; a < Notification::kAxes; ++a) {
      c.text(prefix);
      c.literal(name);
      c.character(',');
      c.whole(k + 1);
      c.character(',');
      c.character(kAxes[a]);
      c.character(',');
      c.shortest(t[k][a]);
      c.text(lineEnd);
    }
  }
}

std::string_view lineEndText(CsvLineEnd lineEnd) {
  return lineEnd == CsvLineEnd::kCrLf ? "\r\n" : "\n";
}

}  // namespace

std::string_view csvHeader(CsvLineEnd lineEnd) {
  return lineEnd == CsvLineEnd::kCrLf ? "seq,time,epoch_ms,quantity,sample,axis,value\r\n"
                                      : "seq,time,epoch_ms,quantity,sample,axis,value\n";
}

void appendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  TextCursor c(out, 2 * field.size() + 2);
  c.character('"');
  for (const char ch : field) {
    if (ch == '"') c.character('"');
    c.character(ch);
  }
  c.character('"');
}

void appendCsvRows(std::string& out, std::uint64_t seq, const Notification& data,
                   CsvLineEnd lineEnd) {
  char prefixText[kPrefixCapacity];
  char* end = std::to_chars(prefixText, prefixText + 20, seq).ptr;
  *end++ = ',';
  end = data.time()->writeIso8601(end, Notification::kTimeZoneHours);
  *end++ = ',';
  end = std::to_chars(end, end + 20, data.time()->epochMilliseconds(Notification::kTimeZoneHours))
            .ptr;
  *end++ = ',';
  const std::string_view prefix(prefixText, static_cast<std::size_t>(end - prefixText));

  // The room does not depend on this data set (its seq may have more digits than the last one's),
  // so a string that held one data set never grows for the next.
  const std::string_view ending = lineEndText(lineEnd);
  TextCursor c(out, kCsvRowsPerDataSet * (kPrefixCapacity + kRowRoom));
  rows(c, prefix, "acceleration", data.acceleration(), ending);
  rows(c, prefix, "magnetic_field", data.magneticField(), ending);
  rows(c, prefix, "temperature", data.temperature(), ending);
  rows(c, prefix, "pressure", data.pressure(), ending);
  rows(c, prefix, "humidity", data.humidity(), ending);
  rows(c, prefix, "angular_velocity", data.angularVelocity(), ending);
}

}  // namespace sensornet
