// SPDX-License-Identifier: MIT
// Parses the input as a template document. When it parses, renders data sets 0 to 2 of one node
// and checks each record: JSON by nlohmann-json, within kMaxRecordBytes, the same bytes from a
// copy of the state, and its own seq, node and instant read back as the context gave them
// whenever the template carries them. pathAt and the readers take the rendered records and the
// raw input alike and must never fail. Any difference is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "templates/RecordTemplate.h"

namespace {

using namespace sensornet::templates;

void paths(std::string_view text) {
  for (const std::size_t at : {std::size_t{0}, text.size() / 3, text.size() / 2,
                               text.size() == 0 ? 0 : text.size() - 1, text.size()}) {
    const std::string path = RecordTemplate::pathAt(text, at);
    if (path.empty() || path[0] != '$') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  paths(input);
  TemplateError error;
  const auto t = RecordTemplate::parse(input, error);
  if (!t) {
    if (error.reason.empty()) std::abort();
    if (error.line == 0 && size <= kMaxDocumentBytes) std::abort();
    return 0;
  }
  (void)t->seqOf(input);
  (void)t->nodeOf(input);
  (void)t->epochMsOf(input);
  TemplateState state = t->start(static_cast<std::uint32_t>(size) * 2654435761U);
  std::string record, again;
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    const RecordContext context{7, seq, 1766000000123 + static_cast<std::int64_t>(seq) * 1000};
    TemplateState copy = state;
    t->render(record, state, context);
    t->render(again, copy, context);
    if (record != again) std::abort();
    if (record.size() > kMaxRecordBytes) std::abort();
    if (!nlohmann::json::accept(record)) std::abort();
    if (t->carriesSeq() && t->seqOf(record) != context.seq) std::abort();
    if (t->carriesNode() && t->nodeOf(record) != context.node) std::abort();
    if (t->carriesInstant() && t->epochMsOf(record) != context.epochMs) std::abort();
    paths(record);
  }
  return 0;
}
