#ifndef SENSORNET_CSV_H_
#define SENSORNET_CSV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "Notification.h"

// The CSV form of a data set (RFC 4180): one row per sample value of the six tables, every line
// ended by CR LF as the RFC asks, a field quoted only when it needs it. GPS fixes and the match
// are not part of it (they are in the JSON form). Writers append to a caller's string; once its
// capacity has held the largest data set, writing allocates nothing.
namespace sensornet {

// The header line, CR LF included.
inline constexpr std::string_view kCsvHeader = "seq,time,quantity,sample,axis,value\r\n";

// Rows per data set: three tables of 100 samples with three axes, three of 100 single values.
inline constexpr std::size_t kCsvRowsPerDataSet =
    (3 * Notification::kAxes + 3) * Notification::kSamples;

// Appends `field` as one CSV field: unchanged, or in double quotes with every quote doubled when
// it holds a comma, a double quote, a CR or an LF.
void appendCsvField(std::string& out, std::string_view field);

// Appends the 1200 rows of data set `seq`: "seq,time,quantity,sample,axis,value" with the local
// stamp in ISO 8601 with its offset, the table's name (acceleration, magnetic_field,
// temperature, pressure, humidity, angular_velocity, in this order), the sample from 1 to 100,
// the axis x, y or z (empty for a single-value table) and the shortest text that reads back as
// the value (writeShortest; "inf", "-inf" or "nan" for the values no generation yields). No
// field of these needs quotes.
// REQUIRES: `data` holds a complete generation that no thread changes meanwhile.
void appendCsvRows(std::string& out, std::uint64_t seq, const Notification& data);

}  // namespace sensornet

#endif  // SENSORNET_CSV_H_
