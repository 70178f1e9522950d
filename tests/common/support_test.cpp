// The loopback service stand-in that the engine's HTTP tests talk to: what it records, how it answers,
// and that it never holds a test up on shutdown.
#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/build_cache.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

namespace kovtan::testing {
namespace {

httplib::Client client_for(const ServiceStandin& standin) {
  httplib::Client cli(standin.base_url());
  cli.set_keep_alive(false);
  return cli;
}

TEST(ServiceStandin, RecordsMethodPathQueryBodyAndHeaders) {
  ServiceStandin standin;
  auto cli = client_for(standin);
  auto posted = cli.Post("/jobs/j1/events?attempt=2&x=a%20b", {{"Authorization", "Bearer tok-1"}},
                         R"({"event": "progress", "pct": 40})", "application/json");
  ASSERT_TRUE(posted);
  auto fetched = cli.Get("/jobs/j1");
  ASSERT_TRUE(fetched);

  auto all = standin.requests();
  ASSERT_EQ(all.size(), 2u);
  const RecordedRequest& post = all[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/jobs/j1/events");
  EXPECT_EQ(post.query, "attempt=2&x=a%20b");
  EXPECT_EQ(post.body, R"({"event": "progress", "pct": 40})");
  EXPECT_EQ(post.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(post.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(post.header("X-Not-Sent"), "");
  EXPECT_EQ(post.headers.count("REMOTE_ADDR"), 0u) << "httplib's own pseudo-headers are not requests' headers";
  EXPECT_EQ(post.json(), Json::parse(R"({"event": "progress", "pct": 40})"));
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].query, "");

  EXPECT_EQ(standin.requests_to("/jobs/j1").size(), 1u);
  EXPECT_EQ(standin.requests_to("/jobs").size(), 0u) << "paths match exactly, not by prefix";
  EXPECT_THROW(all[1].json(), std::runtime_error) << "an empty body is not JSON";
}

TEST(ServiceStandin, UnscriptedPathsAnswerPostsAndRefuseGets) {
  ServiceStandin standin;
  auto cli = client_for(standin);
  auto post = cli.Post("/anything", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "{}");
  auto get = cli.Get("/anything");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
}

TEST(ServiceStandin, ScriptedRepliesComeInTurnAndTheLastRepeats) {
  ServiceStandin standin;
  standin.script("/auth", {Reply(200, R"({"ok": true})"),
                           Reply(401, R"({"error": "expired"})").with_header("Retry-After", "7")});
  auto cli = client_for(standin);
  std::vector<int> statuses;
  std::string last_body, last_retry;
  for (int i = 0; i < 4; ++i) {
    auto r = cli.Post("/auth", "{}", "application/json");
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
    last_body = r->body;
    last_retry = r->get_header_value("Retry-After");
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 401, 401, 401}));
  EXPECT_EQ(last_body, R"({"error": "expired"})");
  EXPECT_EQ(last_retry, "7");

  standin.script("/auth", {Reply(204, "")});  // a new script starts from its first reply
  auto r = cli.Post("/auth", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_THROW(standin.script("/auth", {}), std::invalid_argument);
}

TEST(ServiceStandin, HandlerAnswersFromTheRequestAndItsFailuresBecome500) {
  ServiceStandin standin;
  standin.handle("/echo", [](const RecordedRequest& req) {
    return Reply(201, Json{{"seen", req.json()["n"]}}.dump());
  });
  auto cli = client_for(standin);
  auto ok = cli.Post("/echo", R"({"n": 5})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->body, R"({"seen":5})");

  auto bad = cli.Post("/echo", "not json", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_NE(bad->body.find("not JSON"), std::string::npos) << bad->body;
}

TEST(ServiceStandin, DroppedConnectionGivesNoAnswerThenTheNextReplyServes) {
  ServiceStandin standin;
  standin.script("/flaky", {Reply::dropped(), Reply()});
  auto cli = client_for(standin);
  auto first = cli.Post("/flaky", "{}", "application/json");
  ASSERT_FALSE(first) << "got status " << first->status;
  EXPECT_EQ(first.error(), httplib::Error::Read) << "the connection ended without an answer";
  auto second = cli.Post("/flaky", "{}", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(standin.requests_to("/flaky").size(), 2u);
}

TEST(ServiceStandin, StoppingReleasesADelayedReply) {
  auto standin = std::make_unique<ServiceStandin>();
  standin->script("/slow", {Reply(200, R"({"late": true})").delayed(3600)});

  std::optional<int> status;
  std::string body;
  std::thread caller([&, url = standin->base_url()] {
    httplib::Client cli(url);
    cli.set_read_timeout(3600, 0);
    if (auto r = cli.Post("/slow", "{}", "application/json")) {
      status = r->status;
      body = r->body;
    }
  });
  const bool arrived = standin->wait_for_requests("/slow", 1, 60);
  standin.reset();  // would sit out the hour if the delay ignored stop()
  caller.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"late": true})");
}

TEST(ServiceStandin, WaitForRequestsTimesOutWhenNothingArrives) {
  ServiceStandin standin;
  EXPECT_FALSE(standin.wait_for_requests("/never", 1, 0.01));
  EXPECT_TRUE(standin.wait_for_requests("/never", 0, 0.01));
}

struct MediaCase {
  const char* label;
  const char* query;  // "" means the signed URL's own query
  int status;
};

TEST(ServiceStandin, MediaNeedsItsSignatureAndHonoursRanges) {
  ServiceStandin standin;
  const std::string bytes = std::string("0123456789") + std::string(1, '\0') + "tail";
  const std::string url = standin.serve_bytes("clip.mp4", bytes);
  const std::string prefix = standin.base_url() + "/media/clip.mp4?sig=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string signed_query = url.substr(url.find('?') + 1);
  EXPECT_NE(signed_query.find("&exp="), std::string::npos);

  const MediaCase cases[] = {
      {"no signature", "?exp=1", 403},
      {"wrong signature", "?sig=00&exp=1", 403},
      {"signed", "", 200},
  };
  auto cli = client_for(standin);
  for (const auto& c : cases) {
    std::string target = "/media/clip.mp4" + (std::string(c.query).empty() ? "?" + signed_query : c.query);
    auto r = cli.Get(target);
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->status, c.status) << c.label;
    if (c.status == 200) {
      EXPECT_EQ(r->body, bytes) << c.label;
    } else {
      EXPECT_EQ(r->body.find("0123"), std::string::npos) << c.label;
    }
  }

  auto ranged = cli.Get("/media/clip.mp4?" + signed_query, {{"Range", "bytes=2-5"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "2345");

  auto unknown = cli.Get("/media/other.mp4?" + signed_query);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  EXPECT_EQ(standin.media_gets("clip.mp4"), 4);
  EXPECT_EQ(standin.media_gets("other.mp4"), 1);
  EXPECT_THROW(standin.serve_bytes("../etc/passwd", "x"), std::invalid_argument);
}

TEST(ServiceStandin, ServedFilesAreReadAtRequestTimeAndScriptsOverrideMedia) {
  const std::filesystem::path dir = make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp");
  const auto file = dir / "a.bin";
  std::ofstream(file, std::ios::binary) << "first";

  ServiceStandin standin;
  const std::string url = standin.serve_file("a.bin", file.string());
  const std::string target = url.substr(standin.base_url().size());
  auto cli = client_for(standin);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "second";
  auto r = cli.Get(target);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "second");

  standin.script("/media/a.bin", {Reply(503, "busy", "text/plain")});
  auto busy = cli.Get(target);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(standin.media_gets("a.bin"), 2);

  EXPECT_THROW(standin.serve_file("b.bin", (dir / "missing").string()), std::invalid_argument);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovtan::testing
