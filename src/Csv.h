// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CSV_H_
#define SENSORNET_CSV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "src/Notification.h"

// The CSV form of a data set: one row per sample value of the six tables, a field quoted only
// when it needs it (RFC 4180), lines ended by LF for Unix tools (awk, cut, grep '...$' see the
// last field without a CR) or by CR LF, the RFC's own form, for programs that ask for it. GPS fixes
// and the match are not part of it (they are in the JSON form). Writers append to a caller's
// string; once its capacity has held the largest data set, writing allocates nothing.
namespace sensornet {

enum class CsvLineEnd { kLf, kCrLf };

// The header line, its line end included.
std::string_view csvHeader(CsvLineEnd lineEnd);

// Rows per data set: three tables of 100 samples with three axes, three of 100 single values.
inline constexpr std::size_t kCsvRowsPerDataSet =
    (3 * Notification::kAxes + 3) * Notification::kSamples;

// Appends `field` as one CSV field: unchanged, or in double quotes with every quote doubled when
// it holds a comma, a double quote, a CR or an LF.
void appendCsvField(std::string& out, std::string_view field);

// Appends the 1200 rows of data set `seq`: "seq,time,epoch_ms,quantity,sample,axis,value" with
// the local stamp in ISO 8601 with its offset, the same instant in milliseconds since 1970 UTC
// (DateTime::epochMilliseconds), the table's name (acceleration, magnetic_field,
// temperature, pressure, humidity, angular_velocity, in this order), the sample from 1 to 100,
// the axis x, y or z (empty for a single-value table) and the shortest text that reads back as
// the value (writeShortest; "inf", "-inf" or "nan" for the values no generation yields). No
// field of these needs quotes.
// REQUIRES: `data` holds a complete generation that no thread changes meanwhile.
void appendCsvRows(std::string& out, std::uint64_t seq, const Notification& data,
                   CsvLineEnd lineEnd);

}  // namespace sensornet

#endif  // SENSORNET_CSV_H_
