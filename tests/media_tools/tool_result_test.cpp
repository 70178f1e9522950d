#include "common/tool_result.h"

#include <gtest/gtest.h>

namespace kovtan {
namespace {

TEST(ToolResult, KeepsSuccessErrorOperationThenFieldsInOrder) {
  ToolResult r = ToolResult::ok();
  r.set("info", Json::object({{"fps", 29.97}}));
  r.set_operation("get_video_info");  // set late on purpose: it still lands third
  r.set("extra", 1);
  EXPECT_EQ(r.dumps(),
            R"({"success": true, "error": null, "operation": "get_video_info", "info": {"fps": 29.97}, "extra": 1})");

  r.set("info", 2);  // replacing keeps the member where it stood
  r.set("operation", "renamed");
  EXPECT_EQ(r.dumps(), R"({"success": true, "error": null, "operation": "renamed", "info": 2, "extra": 1})");
}

TEST(ToolResult, FailureRecords) {
  EXPECT_EQ(ToolResult::failure("boom").dumps(), R"({"success": false, "error": "boom"})");
  ToolResult f = ToolResult::failure("", "transcribe_video");
  EXPECT_EQ(f.dumps(), R"({"success": false, "error": "", "operation": "transcribe_video"})");
  EXPECT_FALSE(f.success());
  EXPECT_EQ(f.error(), "");
  EXPECT_EQ(f.operation(), "transcribe_video");
  EXPECT_EQ(ToolResult::ok().error(), std::nullopt);
  EXPECT_EQ(ToolResult::ok().operation(), std::nullopt);
}

TEST(ToolResult, OnlyTheBooleanTrueCountsAsSuccess) {
  struct Case {
    Json success;
    bool expected;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}, Case{1, false}, Case{"true", false},
                        Case{nullptr, false}}) {
    Json record = Json::object();
    record["success"] = c.success;
    record["error"] = nullptr;
    EXPECT_EQ(ToolResult::from_json(record).success(), c.expected) << c.success.dump();
  }
}

TEST(ToolResult, FromJsonRejectsRecordsOfAnotherShape) {
  for (const char* text : {R"([])", R"({})", R"({"success": true})", R"({"error": null, "success": true})",
                           R"({"success": true, "operation": "x", "error": null})"}) {
    EXPECT_THROW(ToolResult::from_json(Json::parse(text)), std::invalid_argument) << text;
  }
  EXPECT_THROW(ToolResult::ok().at("info"), std::out_of_range);
}

}  // namespace
}  // namespace kovtan
