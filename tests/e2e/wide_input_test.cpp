// Very wide JSON objects wherever the engine reads JSON from outside: a capsule document and a heartbeat
// reply with hundreds of thousands of keys. Reading them costs time in proportion to their size, so the
// job goes on to its end as it would with a small one; a reader that looked keys up one by one would spend
// minutes on them before the first event, and so would one whose index an outsider can crowd into one slot.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/capsule_factory.h"
#include "support/colliding_keys.h"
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

class WideInput : public RenderJobHarness {
 protected:
  EngineRun watch(const Json& request) {
    EngineRunOptions opts;
    opts.stdin_text = json::dumps(request) + "\n";
    opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    opts.timeout_s = 120;
    return watch_engine({"render"}, opts);
  }
};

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

// Keys made to share one value of the standard library's string hash, as anyone can make them, against
// ordinary keys of the same number and length: in a capsule document and in the first heartbeat's reply.
TEST_F(WideInput, KeysMadeToShareOneStandardHashCostWhatOrdinaryKeysCost) {
  constexpr std::size_t kDocumentKeys = 160'000, kReplyKeys = 80'000;
  const std::vector<std::string> flood = colliding_keys(kDocumentKeys);
  const std::vector<std::string> reply_flood(flood.begin(), flood.begin() + kReplyKeys);

  struct Case {
    const char* what;
    std::vector<std::string> keys;
    bool in_document;  // else in the first heartbeat's reply
    double seconds = 0;  // document: until the first event; reply: from "connecting" to the next event
  };
  Case cases[] = {{"document, shared hash", flood, true},
                  {"document, ordinary keys", ordinary_keys(kDocumentKeys), true},
                  {"reply, shared hash", reply_flood, false},
                  {"reply, ordinary keys", ordinary_keys(kReplyKeys), false}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json p = payload_with_media(one_clip_timeline(1.0));
    if (c.in_document) {
      p["docs"]["notes"] = {{"n1", json::parse_strict(object_text(c.keys))}};
      standin_.script(kTicket + "heartbeat", {Reply(200)});
    } else {
      standin_.script(kTicket + "heartbeat", {Reply(200, object_text(c.keys, "\"ok\":true")), Reply(200)});
    }
    const EngineRun out = watch(request(p));
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    ASSERT_GE(out.line_times_s.size(), 3u) << out.out;
    EXPECT_EQ(out.events().back()["event"], "done");
    c.seconds = c.in_document ? out.line_times_s[0] : out.line_times_s[1] - out.line_times_s[0];
    std::printf("%s, %zu keys: %.3f s\n", c.what, c.keys.size(), c.seconds);
    fs::remove(output_);
  }
  // Within a generous bound of the ordinary twin, whatever the machine's speed or load (an index whose slots
  // the keys crowd takes minutes here, so twice the twin plus 2 s still tells the two apart by far).
  const auto bound = [](double twin_s) { return 2.0 * twin_s + 2.0; };
  EXPECT_LT(cases[0].seconds, bound(cases[1].seconds)) << "the first event of a job whose capsule holds them";
  EXPECT_LT(cases[2].seconds, bound(cases[3].seconds)) << "the heartbeat reply that holds them";
}

}  // namespace
}  // namespace kovtan::testing
