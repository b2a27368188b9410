// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TEMPLATES_RECORDTEMPLATE_H_
#define SENSORNET_TEMPLATES_RECORDTEMPLATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/DateTime.h"
#include "src/Mt19937.h"

// A record of the user's own shape: a JSON document in which every string value that is exactly
// one expression "{{ ... }}" becomes the value it generates (a number stays a JSON number, a text
// a JSON string), an expression inside a longer string is written into it as text
// ("plant-{{node}}"), and everything else is copied as it stands, without the whitespace between
// tokens. Every drawn value comes from the node's own Mt19937 (the engine the built-in data set
// draws from), in document order, one data set after another, so that data set i of node j is
// reproduced by replaying the node's engine, and a checker can prove a templated record byte for
// byte as it proves the built-in one.
namespace sensornet::templates {

// Why a template was refused: where (1-based line and column of the expression or of the token
// that is wrong, counted in bytes), the expression's own text (empty when the document itself is
// not JSON) and the reason. message() is "line L, column C: `EXPR`: REASON" or
// "line L, column C: REASON" without an expression.
struct TemplateError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string expression;
  std::string reason;
  std::string message() const;
};

// The largest template document, field name and rendered record accepted; larger is an error.
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;
inline constexpr std::size_t kMaxFieldNameBytes = 256;
inline constexpr std::size_t kMaxRecordBytes = 256 * 1024;

// What one data set is made for: the node's number j (its name is "Nj"), its own seq from 0, and
// the instant it stands for in whole milliseconds since 1970 UTC (what `epoch_ms` writes, and
// `time` and `sine` read).
struct RecordContext {
  std::uint32_t node = 1;
  std::uint64_t seq = 0;
  std::int64_t epochMs = 0;
};

class RecordTemplate;

// The instant of a data set stamped by the clock reading `reading`, as the built-in record's
// epoch_ms gives it: DateTime(reading, Notification::kTimeZoneHours).epochMilliseconds(...),
// whole milliseconds toward zero, with the stamp's clamp to 1970 and 2106 local.
std::int64_t instantMs(DateTime::ClockReading reading);

// One node's draws between data sets: its engine and the values its walks stand at. Copyable,
// so that a replay can keep checkpoints of it.
struct TemplateState {
  Mt19937 engine;
  std::vector<double> walks;  // one per walk(...) expression, in document order
};

class RecordTemplate {
 public:
  // Parses a template document; none, with `error` set, when it is refused (not JSON, an unknown
  // generator, a wrong number or type of arguments, a > b, a field name over kMaxFieldNameBytes,
  // a document over kMaxDocumentBytes, a record that could exceed kMaxRecordBytes).
  static std::optional<RecordTemplate> parse(std::string_view document, TemplateError& error);

  // The state of a node before its data set 0: the engine seeded `ownSeed` (the node's seed,
  // fleet::nodeSeed), every walk at its start.
  TemplateState start(std::uint32_t ownSeed) const;

  // Replaces `out` by the record of data set `context`, drawing from `state` (which then stands
  // before the next data set): no allocation once `out` has held the largest record.
  // REQUIRES: `state` stands before data set context.seq of this template (start(), then one
  // render per earlier data set in order).
  void render(std::string& out, TemplateState& state, const RecordContext& context) const;

  // Whether the record carries its seq (a whole-value {{seq}}), its node ({{node}}), its instant
  // ({{epoch_ms}} or {{time}}), and whether any value depends on the instant (time, epoch_ms,
  // sine).
  bool carriesSeq() const;
  bool carriesNode() const;
  bool carriesInstant() const;
  bool readsInstant() const;

  // What a received record says of itself, read at the place of the first whole-value
  // expression of that kind (none when the template has none there, or the record does not
  // hold a valid value at that place): its seq, its node number, its instant in milliseconds
  // since 1970 UTC (from epoch_ms, else from time).
  std::optional<std::uint64_t> seqOf(std::string_view record) const;
  std::optional<std::uint32_t> nodeOf(std::string_view record) const;
  std::optional<std::int64_t> epochMsOf(std::string_view record) const;

  // The JSON path of the value that holds byte `offset` of a record this template rendered
  // ("$.gps.latitude", "$.samples[3]", "$" for the document itself), for showing where a
  // received record first differs from the replayed one.
  // REQUIRES: `rendered` came from render().
  static std::string pathAt(std::string_view rendered, std::size_t offset);

  // The document the template was parsed from, byte for byte (a checker's result names it by
  // its digest, so that a merge can tell the results of different templates apart).
  std::string_view document() const;

  RecordTemplate(RecordTemplate&&) noexcept;
  RecordTemplate& operator=(RecordTemplate&&) noexcept;
  RecordTemplate(const RecordTemplate&);
  RecordTemplate& operator=(const RecordTemplate&);
  ~RecordTemplate();

 private:
  struct Program;
  explicit RecordTemplate(std::unique_ptr<Program> program);
  std::unique_ptr<Program> program_;
};

// Reads a template file: its document parsed, or none with `error` set (a file that cannot be
// read gives line 0 and the reason).
std::optional<RecordTemplate> readTemplateFile(const std::string& path, TemplateError& error);

}  // namespace sensornet::templates

#endif  // SENSORNET_TEMPLATES_RECORDTEMPLATE_H_
