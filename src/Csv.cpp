#include "Csv.h"

#include <charconv>
#include <cstddef>

#include "DateTime.h"
#include "NumberText.h"
#include "TextCursor.h"

namespace sensornet {
namespace {

using internal::TextCursor;

// The start every row of a data set shares: "seq,time,". 20 digits, the ISO 8601 text, two
// commas.
constexpr std::size_t kPrefixCapacity = 20 + DateTime::kIso8601Capacity + 2;
// One row after the prefix: the longest name ("angular_velocity") and its comma, three digits
// and a comma, an axis and a comma, a number, CR LF.
constexpr std::size_t kRowRoom = 17 + 4 + 2 + kShortestNumberCapacity + 2;

template <std::size_t N>
void rows(TextCursor& c, std::string_view prefix, const char (&name)[N],
          const Notification::SampleTable& t) {
  for (std::size_t k = 0; k < t.size(); ++k) {
    c.text(prefix);
    c.literal(name);
    c.character(',');
    c.whole(k + 1);
    c.literal(",,");
    c.shortest(t[k]);
    c.literal("\r\n");
  }
}

template <std::size_t N>
void rows(TextCursor& c, std::string_view prefix, const char (&name)[N],
          const Notification::AxisTable& t) {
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
      c.literal("\r\n");
    }
  }
}

}  // namespace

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

void appendCsvRows(std::string& out, std::uint64_t seq, const Notification& data) {
  char prefixText[kPrefixCapacity];
  char* end = std::to_chars(prefixText, prefixText + 20, seq).ptr;
  *end++ = ',';
  end = data.time()->writeIso8601(end, Notification::kTimeZoneHours);
  *end++ = ',';
  const std::string_view prefix(prefixText, static_cast<std::size_t>(end - prefixText));

  // The room does not depend on this data set (its seq may have more digits than the last one's),
  // so a string that held one data set never grows for the next.
  TextCursor c(out, kCsvRowsPerDataSet * (kPrefixCapacity + kRowRoom));
  rows(c, prefix, "acceleration", data.acceleration());
  rows(c, prefix, "magnetic_field", data.magneticField());
  rows(c, prefix, "temperature", data.temperature());
  rows(c, prefix, "pressure", data.pressure());
  rows(c, prefix, "humidity", data.humidity());
  rows(c, prefix, "angular_velocity", data.angularVelocity());
}

}  // namespace sensornet
