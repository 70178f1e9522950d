#include "engine/server_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/pycompat.h"
#include "engine/engine_main.h"
#include "engine/events.h"
#include "support/event_capture.h"
#include "support/service_standin.h"

namespace kovtan::engine_main {
namespace {

using testing::Reply;
using testing::ServiceStandin;
using ::kovtan::testing::EventPipe;

const std::string kToken = "tok-3f9a-secret";
const std::string kHeartbeat = "/api//local-render/42/heartbeat";
const std::string kEnded = "This render was cancelled or has expired";
const std::string kOffline = "Local rendering needs an internet connection";

Json capsule_for(const std::string& base_url) {
  return Json{{"api_base", base_url + "/api/"}, {"ticket_id", 42}, {"session_token", kToken}};
}

// Spins (yielding, never sleeping for a set time) until `done` holds; false after 10 s of real time.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Counts on_abort calls and remembers the reason the session held when it ran.
struct AbortProbe {
  std::atomic<int> calls{0};
  std::function<void()> callback() {
    return [this] { ++calls; };
  }
};

// A ManualClock for the whole test; heartbeat threads are over before it goes.
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(clock_); }
  void TearDown() override { set_clock(nullptr); }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// ---- requests ----

TEST(ServerSessionPost, FirstHeartbeatIsExactlyThisRequest) {
  ServiceStandin svc;
  // Made and connected the way the analyze and track drivers do it, through the engine context.
  std::unique_ptr<ServerSession> session = em().ServerSession(capsule_for(svc.base_url()), nullptr, kEnded, "lost");
  EventPipe events;
  ASSERT_TRUE(em()._connect(*session, kEnded, kOffline));
  EXPECT_EQ(events.take(), "{\"event\": \"status\", \"phase\": \"connecting\", \"message\": \"Connecting to Kovtan\"}\n");

  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kHeartbeat);  // the doubled slash of api_base is kept
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.body, "{\"message\": \"Starting\"}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(r.header("Content-Length"), "23");
  // The session sets two headers; the rest is what HTTP itself needs.
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Authorization", "Content-Length", "Content-Type", "Host",
                                          "User-Agent"}));
}

TEST(ServerSessionPost, HeartbeatBodyCutsMessageAndCarriesPercentOnlyWhenSet) {
  ServiceStandin svc;
  ServerSession session(capsule_for(svc.base_url()), nullptr);
  std::string long_message;
  std::string first_200;
  for (int i = 0; i < 250; ++i) {
    long_message += "\xc3\xa9";  // é: two bytes, one character
    if (i < 200) first_200 += "\\u00e9";
  }
  session.set_message(long_message);
  session.heartbeat();
  session.set_message("Rendering");
  session.set_percent(42.5);
  session.heartbeat();
  session.set_percent(7);
  session.heartbeat();
  session.set_percent(nullptr);
  session.heartbeat();

  auto posts = svc.requests_to(kHeartbeat);
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].body, "{\"message\": \"" + first_200 + "\"}");
  EXPECT_EQ(posts[1].body, "{\"message\": \"Rendering\", \"percent\": 42.5}");
  EXPECT_EQ(posts[2].body, "{\"message\": \"Rendering\", \"percent\": 7}");
  EXPECT_EQ(posts[3].body, "{\"message\": \"Rendering\"}");
}

TEST(ServerSessionPost, CompletionAndFailBodies) {
  ServiceStandin svc;
  svc.script("/api//local-render/42/cutout-complete", {Reply(200, "{\"asset_id\": \"a1\"}")});
  ServerSession session(capsule_for(svc.base_url()), nullptr);
  session.complete("ab12", 1234, 12.345678);
  EXPECT_EQ(session.complete_cutout("cd34", 99, 48, 2.0), (Json{{"asset_id", "a1"}}));
  std::string long_error;
  for (int i = 0; i < 5000; ++i) long_error += "\xc3\xbc";  // ü
  session.fail(long_error);

  auto complete = svc.requests_to("/api//local-render/42/complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].body, "{\"output_sha256\": \"ab12\", \"output_bytes\": 1234, \"render_seconds\": 12.35}");
  auto cutout = svc.requests_to("/api//local-render/42/cutout-complete");
  ASSERT_EQ(cutout.size(), 1u);
  EXPECT_EQ(cutout[0].body,
            "{\"output_sha256\": \"cd34\", \"output_bytes\": 99, \"frame_count\": 48, \"render_seconds\": 2.0}");
  auto fail = svc.requests_to("/api//local-render/42/fail");
  ASSERT_EQ(fail.size(), 1u);
  // 200 characters of its one line, the joint, and its last 1797 characters: 2000 in all.
  EXPECT_EQ(fail[0].json()["error"].get<std::string>(),
            long_error.substr(0, 400) + " \u2026 " + long_error.substr(long_error.size() - 2 * 1797));
}

TEST(ServerSessionPost, ALongFailureKeepsItsFirstLineAndItsCause) {
  const std::string first = "Failed rendering clip 'c1': Input #0, mov,mp4 from 'clip.mp4':";
  const std::string cause = "Error when parsing the expression 'abc' for contrast\nConversion failed!\n";
  const std::string middle(5000, 'm');
  const std::string exact(2000, 'x');
  struct Case {
    const char* what;
    std::string error;
    std::string posted;
  } cases[] = {
      {"short", first + "\n" + cause, first + "\n" + cause},
      {"exactly the limit", exact, exact},
      {"long, cut after its first line", first + "\n" + middle + cause,
       first + " \u2026 " + (middle + cause).substr((middle + cause).size() - (2000 - first.size() - 3))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_fail_text(c.error), c.posted) << c.what;
    EXPECT_LE(pycompat::code_point_count(_fail_text(c.error)), 2000u) << c.what;
  }
}

TEST(ServerSessionPost, FailReturnsQuietlyWhateverTheService) {
  ServiceStandin svc;
  svc.script("/api//local-render/42/fail", {Reply(500, "oops", "text/plain")});
  ServerSession answering(capsule_for(svc.base_url()), nullptr);
  answering.fail("render failed");
  EXPECT_EQ(svc.requests_to("/api//local-render/42/fail").size(), 1u);

  std::string dead_base;
  {
    ServiceStandin gone;
    dead_base = gone.base_url();
  }
  ServerSession dead(capsule_for(dead_base), nullptr);
  dead.fail("render failed");  // refused: nothing raised, nothing printed
}

TEST(ServerSessionPost, FailuresCarryTheStatusAndNeverTheToken) {
  ServiceStandin svc;
  svc.script("/api//local-render/42/x", {Reply(302).with_header("Location", "/elsewhere")});
  svc.script("/api//local-render/42/y", {Reply(200, "not json", "text/plain")});
  svc.script("/api//local-render/42/z", {Reply(200, "")});
  ServerSession session(capsule_for(svc.base_url()), nullptr);
  try {
    session._post("x", Json::object());
    ADD_FAILURE() << "a redirect must not count as an answer";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.code(), 302);
  }
  EXPECT_TRUE(svc.requests_to("/elsewhere").empty());  // the token never follows a redirect
  try {
    session._post("y", Json::object());
    ADD_FAILURE() << "a reply that is not JSON must raise";
  } catch (const HttpStatusError&) {
    ADD_FAILURE() << "not JSON is not a status error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
  }
  EXPECT_EQ(session._post("z", Json::object()), Json::object());  // an empty body is an empty object

  std::string dead_base;
  {
    ServiceStandin gone;
    dead_base = gone.base_url();
  }
  ServerSession dead(capsule_for(dead_base), nullptr);
  try {
    dead.heartbeat();
    ADD_FAILURE() << "a refused connection must raise";
  } catch (const HttpStatusError&) {
    ADD_FAILURE() << "a refused connection has no status";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos) << e.what();
  }
}

// ---- construction ----

TEST(ServerSessionConstruction, IntervalFromTheCapsule) {
  struct Case {
    const char* name;
    std::optional<Json> value;  // nothing: key absent
    long long interval_s;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 20}, {"null", Json(nullptr), 20}, {"zero", Json(0), 20},
      {"false", Json(false), 20},   {"empty text", Json(""), 20}, {"three", Json(3), 5},
      {"real", Json(7.9), 7},       {"text", Json("12"), 12},     {"large", Json(120), 120},
      {"negative", Json(-30), 5},
  };
  for (const Case& c : cases) {
    Json capsule = capsule_for("http://127.0.0.1:9");
    if (c.value) capsule["heartbeat_interval_s"] = *c.value;
    EXPECT_EQ(ServerSession(capsule, nullptr).interval_s(), c.interval_s) << c.name;
  }
}

TEST(ServerSessionConstruction, RefusesWhatCannotMakeASession) {
  for (const char* key : {"api_base", "ticket_id", "session_token"}) {
    Json capsule = capsule_for("http://127.0.0.1:9");
    capsule.erase(key);
    EXPECT_THROW(ServerSession(capsule, nullptr), Error) << key;
  }
  for (const Json& bad : {Json("7.9"), Json("soon"), Json::array({5}), Json{{"s", 5}}}) {
    Json capsule = capsule_for("http://127.0.0.1:9");
    capsule["heartbeat_interval_s"] = bad;
    EXPECT_THROW(ServerSession(capsule, nullptr), Error) << json::dumps(bad);
  }
}

TEST(ServerSessionConstruction, AddressJoinsItsPiecesUnchanged) {
  Json capsule = capsule_for("https://svc.example");
  capsule["ticket_id"] = "t 1/x";
  EXPECT_EQ(ServerSession(capsule, nullptr).base(), "https://svc.example/api//local-render/t 1/x");
}

// ---- first contact ----

TEST(Connect, EachFailureIsOneErrorEvent) {
  const std::string status_line =
      "{\"event\": \"status\", \"phase\": \"connecting\", \"message\": \"Connecting to Kovtan\"}\n";
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // nothing: nobody listens on the port
    std::string error_line;
  };
  const std::string ended_line = "{\"event\": \"error\", \"code\": \"session_ended\", \"message\": \"" + kEnded + "\"}\n";
  const std::string offline_line = "{\"event\": \"error\", \"code\": \"offline\", \"message\": \"" + kOffline + "\"}\n";
  const Case cases[] = {
      {"401", Reply(401), ended_line},
      {"410", Reply(410), ended_line},
      {"403", Reply(403),
       "{\"event\": \"error\", \"code\": \"server_error\", \"message\": \"Kovtan returned HTTP 403\"}\n"},
      {"500", Reply(500),
       "{\"event\": \"error\", \"code\": \"server_error\", \"message\": \"Kovtan returned HTTP 500\"}\n"},
      {"null reply", Reply(200, "null"), offline_line},
      {"list reply", Reply(200, "[]"), offline_line},
      {"not JSON", Reply(200, "<html>", "text/html"), offline_line},
      {"dropped", Reply::dropped(), offline_line},
      {"refused", std::nullopt, offline_line},
  };
  for (const Case& c : cases) {
    ServiceStandin svc;
    std::string base = svc.base_url();
    if (c.reply) {
      svc.script(kHeartbeat, {*c.reply});
    } else {
      svc.stop();
    }
    ServerSession session(capsule_for(base), nullptr);
    EventPipe events;
    EXPECT_FALSE(_connect(session, kEnded, kOffline)) << c.name;
    EXPECT_EQ(events.take(), status_line + c.error_line) << c.name;
  }
}

TEST_F(ManualClockTest, ReplyCountsAsSuccessBeforeItsUrlsAreRead) {
  ServiceStandin svc;
  const Reply with_urls(200, "{\"urls\": {\"k1\": \"https://cdn.example/a?sig=1\"}}");
  svc.script(kHeartbeat, {with_urls, with_urls, Reply(200, ""), Reply(200, "{\"urls\": {}}"), Reply(200, "null")});
  std::vector<Json> delivered;
  ServerSession session(capsule_for(svc.base_url()), nullptr);
  session.heartbeat();  // no store attached yet: the URLs go nowhere
  session.attach_media([&](const Json& urls) { delivered.push_back(urls); });
  session.heartbeat();
  session.heartbeat();  // empty body
  session.heartbeat();  // empty map
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (Json{{"k1", "https://cdn.example/a?sig=1"}}));

  clock_->advance_s(30);
  EXPECT_THROW(session.heartbeat(), Error);  // a null reply
  EXPECT_EQ(session.last_ok_s(), clock_->monotonic_s());
}

// ---- the heartbeat thread ----

// Drives the heartbeat thread on the manual clock: each step moves the clock by one interval once the thread
// is parked in its next wait, until on_abort has run or `max_steps` have passed.
class HeartbeatLoopTest : public ManualClockTest {
 protected:
  // Returns the number of intervals that passed.
  int run_until_abort(ServerSession& session, const AbortProbe& abort, int max_steps) {
    for (int step = 1; step <= max_steps; ++step) {
      bool parked = eventually([&] { return session.heartbeat_waits() == step || !session.heartbeat_running(); });
      EXPECT_TRUE(parked);
      if (!session.heartbeat_running()) return step - 1;
      clock_->advance_s(static_cast<double>(session.interval_s()));
      EXPECT_TRUE(eventually([&] { return session.heartbeat_waits() > step || !session.heartbeat_running(); }));
      if (abort.calls.load() > 0) return step;
    }
    return max_steps;
  }

  void finish(ServerSession& session) {
    session.stop();
    EXPECT_TRUE(eventually([&] { return !session.heartbeat_running(); }));
  }
};

TEST_F(HeartbeatLoopTest, EndedTicketAbortsOnceWithTheEndedReason) {
  for (int code : {401, 410}) {
    ServiceStandin svc;
    svc.script(kHeartbeat, {Reply(200), Reply(200), Reply(code)});
    ServerSession session(capsule_for(svc.base_url()), nullptr, kEnded, "lost");
    AbortProbe abort;
    session.start(abort.callback());
    EXPECT_EQ(run_until_abort(session, abort, 10), 3) << code;
    EXPECT_TRUE(eventually([&] { return !session.heartbeat_running(); }));
    EXPECT_EQ(abort.calls.load(), 1);
    EXPECT_EQ(session.abort_reason(), kEnded);
    EXPECT_EQ(svc.requests_to(kHeartbeat).size(), 3u);
  }
}

TEST_F(HeartbeatLoopTest, OfflineAbortComesAtTheFirstCheckPastTheGrace) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<int> interval_s;
    int heartbeats;  // including the one after which the abort comes
  };
  const Case cases[] = {
      // 20, 40, 60, 80 s are within the grace; 100 s is past it.
      {"500 every time", {Reply(500)}, std::nullopt, 5},
      {"no answer", {Reply::dropped()}, std::nullopt, 5},
      // A success at 60 s restarts the grace: the abort comes at 160 s.
      {"success in between", {Reply(500), Reply(500), Reply(200), Reply(503)}, std::nullopt, 8},
      // A bad reply still counts as a success.
      {"null reply", {Reply(200, "null"), Reply(500)}, std::nullopt, 6},
      // 90 s exactly is not past the grace.
      {"interval 30", {Reply(500)}, 30, 4},
      {"interval 120", {Reply(500)}, 120, 1},
  };
  for (const Case& c : cases) {
    ServiceStandin svc;
    svc.script(kHeartbeat, c.replies);
    Json capsule = capsule_for(svc.base_url());
    if (c.interval_s) capsule["heartbeat_interval_s"] = *c.interval_s;
    ServerSession session(capsule, nullptr, kEnded, "lost");
    AbortProbe abort;
    session.start(abort.callback());
    EXPECT_EQ(run_until_abort(session, abort, 20), c.heartbeats) << c.name;
    EXPECT_TRUE(eventually([&] { return !session.heartbeat_running(); })) << c.name;
    EXPECT_EQ(abort.calls.load(), 1) << c.name;
    EXPECT_EQ(session.abort_reason(), "lost") << c.name;
    EXPECT_EQ(svc.requests_to(kHeartbeat).size(), static_cast<size_t>(c.heartbeats)) << c.name;
  }
}

TEST_F(HeartbeatLoopTest, FirstHeartbeatComesOneIntervalAfterStartAndCarriesTheLatestFields) {
  ServiceStandin svc;
  std::atomic<double> arrived_at{0};
  svc.handle(kHeartbeat, [&](const testing::RecordedRequest&) {
    arrived_at = clock_->monotonic_s();
    return Reply(200);
  });
  Json capsule = capsule_for(svc.base_url());
  capsule["heartbeat_interval_s"] = 7.9;
  ServerSession session(capsule, nullptr);
  AbortProbe abort;
  const double started = clock_->monotonic_s();
  session.start(abort.callback());
  ASSERT_TRUE(eventually([&] { return session.heartbeat_waits() == 1; }));
  clock_->advance_s(6.5);
  session.set_message("Rendering");
  session.set_percent(12);
  clock_->advance_s(0.5);
  ASSERT_TRUE(eventually([&] { return arrived_at.load() != 0; }));  // set by the handler, not on arrival
  EXPECT_EQ(arrived_at.load(), started + 7);
  EXPECT_EQ(svc.requests_to(kHeartbeat)[0].body, "{\"message\": \"Rendering\", \"percent\": 12}");
  finish(session);
  EXPECT_EQ(abort.calls.load(), 0);
}

TEST_F(HeartbeatLoopTest, StopEndsTheThreadWithoutAnotherPost) {
  ServiceStandin svc;
  {
    // Stopped while it waits.
    ServerSession session(capsule_for(svc.base_url()), nullptr);
    AbortProbe abort;
    session.start(abort.callback());
    ASSERT_TRUE(eventually([&] { return session.heartbeat_waits() == 1; }));
    session.stop();
    EXPECT_TRUE(eventually([&] { return !session.heartbeat_running(); }));
    session.stop();  // harmless
  }
  {
    // Stopped before it started.
    ServerSession session(capsule_for(svc.base_url()), nullptr);
    AbortProbe abort;
    session.stop();
    session.start(abort.callback());
    EXPECT_TRUE(eventually([&] { return !session.heartbeat_running(); }));
  }
  clock_->advance_s(1000);
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HeartbeatLoopTest, StopDuringAHeartbeatStillHandlesItsOutcome) {
  for (int code : {200, 410}) {
    ServiceStandin svc;
    ServerSession* current = nullptr;
    std::thread stopper;
    svc.handle(kHeartbeat, [&](const testing::RecordedRequest&) {
      // The post is under way. stop() waits for the heartbeat thread, which waits for this answer: it is
      // asked from a thread of its own.
      stopper = std::thread([&] { current->stop(); });
      EXPECT_TRUE(eventually([&] { return current->heartbeat_running(); }));
      return Reply(code);
    });
    ServerSession session(capsule_for(svc.base_url()), nullptr, kEnded, "lost");
    current = &session;
    AbortProbe abort;
    session.start(abort.callback());
    ASSERT_TRUE(eventually([&] { return session.heartbeat_waits() == 1; }));
    clock_->advance_s(20);
    EXPECT_TRUE(eventually([&] { return !session.heartbeat_running(); })) << code;
    EXPECT_EQ(abort.calls.load(), code == 410 ? 1 : 0) << code;
    EXPECT_EQ(svc.requests_to(kHeartbeat).size(), 1u) << code;
    stopper.join();
  }
}

TEST_F(HeartbeatLoopTest, StopCutsOffAHeartbeatTheServiceDoesNotAnswer) {
  // The job's scope puts process-wide state back once the session is gone: no heartbeat thread may still be
  // inside a post then, however long the service takes.
  ServiceStandin svc;
  svc.script(kHeartbeat, {Reply(200).delayed(60)});
  ServerSession session(capsule_for(svc.base_url()), nullptr, kEnded, "lost");
  AbortProbe abort;
  session.start(abort.callback());
  ASSERT_TRUE(eventually([&] { return session.heartbeat_waits() == 1; }));
  clock_->advance_s(20);
  ASSERT_TRUE(eventually([&] { return !svc.requests_to(kHeartbeat).empty(); }));
  const auto started = std::chrono::steady_clock::now();
  session.stop();
  const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(session.heartbeat_running());  // joined, not merely asked to end
  EXPECT_LT(took_s, 15.0);  // well before the reply's 60 s (about 1.5 s here); loose for a loaded machine
  EXPECT_EQ(abort.calls.load(), 0);
  svc.stop();
}

TEST_F(HeartbeatLoopTest, FailingAbortCallbackEndsOnlyTheThread) {
  ServiceStandin svc;
  svc.script(kHeartbeat, {Reply(410)});
  ServerSession session(capsule_for(svc.base_url()), nullptr, kEnded, "lost");
  std::atomic<int> calls{0};
  session.start([&] {
    ++calls;
    throw std::runtime_error("abort handler broke");
  });
  ASSERT_TRUE(eventually([&] { return session.heartbeat_waits() == 1; }));
  clock_->advance_s(20);
  EXPECT_TRUE(eventually([&] { return !session.heartbeat_running(); }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(session.abort_reason(), kEnded);
}

}  // namespace
}  // namespace kovtan::engine_main
