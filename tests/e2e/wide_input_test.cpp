// Very wide JSON objects wherever the engine reads JSON from outside: a capsule document and a heartbeat
// reply with hundreds of thousands of keys. Reading them costs time in proportion to their size, so the
// job goes on to its end as it would with a small one; a reader that looked keys up one by one would spend
// minutes on them before the first event.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/capsule_factory.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

// {"k0": 0, "k1": 1, ...} with `n` keys, as text: building it key by key in an ordered object would itself
// take quadratic time.
std::string wide_object_text(int n, const std::string& first_members = "") {
  std::string text = "{" + first_members;
  for (int i = 0; i < n; ++i) {
    if (i > 0 || !first_members.empty()) text += ",";
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

class WideInput : public RenderJobHarness {};

TEST_F(WideInput, AWideCapsuleDocumentOrHeartbeatReplyIsReadInProportionToItsSize) {
  constexpr int kKeys = 400'000;
  struct Case {
    const char* what;
    bool wide_document;
    bool wide_reply;
  } cases[] = {{"capsule document", true, false}, {"heartbeat reply", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json p = payload_with_media(one_clip_timeline(1.0));
    if (c.wide_document) p["docs"]["notes"] = {{"n1", json::parse_strict(wide_object_text(kKeys))}};
    if (c.wide_reply) standin_.script(kTicket + "heartbeat", {Reply(200, wide_object_text(kKeys, "\"ok\":true"))});
    const std::size_t completes = standin_.requests_to(kTicket + "complete").size();
    // Far more than the job needs here; a reader quadratic in the keys needs minutes.
    EngineRun out = run(request(p), 90);
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const auto events = out.events();
    EXPECT_EQ(events.back()["event"], "done");
    EXPECT_TRUE(fs::exists(output_));
    EXPECT_EQ(standin_.requests_to(kTicket + "complete").size(), completes + 1);
    fs::remove(output_);
  }
}

}  // namespace
}  // namespace kovtan::testing
