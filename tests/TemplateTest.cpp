// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "templates/RecordTemplate.h"

namespace sensornet::templates {
namespace {

TEST(TemplateTest, RendersEveryKindAndReadsItsOwnFieldsBack) {
  TemplateError error;
  const auto t = RecordTemplate::parse(
      R"({ "seq": "{{seq}}", "node": "{{node}}", "ms": "{{epoch_ms}}",
           "name": "plant-{{node}}", "v": "{{uniform(-40, 85, 2)}}", "k": 1.50 })",
      error);
  ASSERT_TRUE(t) << error.message();
  TemplateState state = t->start(42);
  std::string out;
  t->render(out, state, RecordContext{7, 3, 1766000000123});
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["seq"], 3);
  EXPECT_EQ(j["node"], "N7");
  EXPECT_EQ(j["name"], "plant-N7");
  EXPECT_EQ(j["ms"], 1766000000123);
  EXPECT_NE(out.find("\"k\":1.50}"), std::string::npos) << out;
  EXPECT_EQ(t->seqOf(out), 3U);
  EXPECT_EQ(t->nodeOf(out), 7U);
  EXPECT_EQ(t->epochMsOf(out), 1766000000123);
}

TEST(TemplateTest, RefusesAnUnknownGeneratorAtItsPlace) {
  TemplateError error;
  EXPECT_FALSE(RecordTemplate::parse("{\n  \"a\": \"{{ foo(1) }}\"\n}", error));
  EXPECT_EQ(error.message(), "line 2, column 9: `{{ foo(1) }}`: unknown generator 'foo'");
}

}  // namespace
}  // namespace sensornet::templates
