// The render job as the desktop application runs it: the real kovtan-engine program, a capsule sealed to
// the test device and the loopback stand-in of the editor's service. What is checked is what the application
// and the service see: event lines, exit codes, posts, the delivered file, and what is left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/process.h"
#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/fake_tools.h"
#include "support/job_events.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

extern char** environ;

namespace kovtan::testing {
namespace {
namespace fs = std::filesystem;

const std::string kRenderEnded = "This render was cancelled or has expired";


class RenderJob : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(kovtan::testing::binary_dir()) / "e2e-render" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    work_root_ = dir_ / "work";
    standin_.script(kTicket + "heartbeat", {Reply(200)});
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json payload() { return base_payload("render", standin_.base_url()); }
  // A timeline of one 1 s clip of the 2 s test picture, which the stand-in serves.
  Json one_second_of_the_test_picture() {
    Json p = payload();
    p["timeline"] = one_clip_timeline(1.0);
    const std::string media = media_fixture("testsrc2_2s_320x240_30.mp4");
    p["docs"] = asset_docs(static_cast<long long>(fs::file_size(media)));
    p["urls"] = {{"uploads/a1.mp4", standin_.serve_file("a1.mp4", media)}};
    return p;
  }
  Json request(const Json& payload, Json extra = Json::object()) {
    if (!extra.contains("output_path")) extra["output_path"] = (dir_ / "out" / "render.mp4").string();
    if (!extra.contains("work_root")) extra["work_root"] = work_root_.string();
    if (!extra.contains("hardware_encode")) extra["hardware_encode"] = false;
    return job_request(payload, extra);
  }
  EngineRun run(const Json& request, std::map<std::string, std::string> env = {}, double timeout_s = 180) {
    EngineRunOptions opts;
    opts.stdin_text = json::dumps(request) + "\n";
    opts.env = std::move(env);
    opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    opts.timeout_s = timeout_s;
    return run_engine({"render"}, opts);
  }
  std::vector<std::string> work_folders() {
    std::vector<std::string> left;
    for (const auto& n : names_in(work_root_)) {
      if (n.rfind("kovtan-render-", 0) == 0) left.push_back(n);
    }
    return left;
  }

  ServiceStandin standin_;
  fs::path dir_, work_root_;
};

TEST_F(RenderJob, AnOutputPathThatIsNotAbsoluteIsRefusedBeforeAnythingHappens) {
  const std::string refusal =
      "{\"event\": \"error\", \"code\": \"bad_request\", \"message\": \"output_path must be an absolute path\"}\n";
  Json base = request(payload());
  std::vector<Json> variants;
  for (Json value : {Json(""), Json("out.mp4"), Json("./render.mp4"), Json(nullptr), Json(false), Json(42)}) {
    Json r = base;
    r["output_path"] = value;
    variants.push_back(r);
  }
  Json missing = base;
  missing.erase("output_path");
  variants.push_back(missing);
  for (const Json& r : variants) {
    EngineRun out = run(r);
    EXPECT_EQ(out.exit_code, 1) << json::dumps(r.value("output_path", Json("<absent>")));
    EXPECT_EQ(out.out, refusal) << json::dumps(r.value("output_path", Json("<absent>")));
  }
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_FALSE(fs::exists(work_root_));
}

TEST_F(RenderJob, CapsulesThatCannotCarryARenderAreRefusedWithoutAPost) {
  Json cutout = base_payload("cutout", standin_.base_url());
  Json no_token = payload();
  no_token.erase("session_token");
  Json no_base = payload();
  no_base.erase("api_base");
  Json bad_interval = payload();
  bad_interval["heartbeat_interval_s"] = "soon";
  Json no_secret = request(payload());
  no_secret.erase("device_secret_key");
  Json no_sealed = request(payload());
  no_sealed.erase("sealed_capsule");

  struct Case {
    const char* what;
    Json request;
    std::string message;
  } cases[] = {
      {"a cutout capsule", request(cutout), "capsule is not for a render"},
      {"no device key", no_secret, "'device_secret_key'"},
      {"no capsule", no_sealed, "'sealed_capsule'"},
      {"no session token", request(no_token), "'session_token'"},
      {"no service address", request(no_base), "'api_base'"},
      {"a heartbeat interval that is no number", request(bad_interval),
       "the capsule's heartbeat_interval_s is not a whole number of seconds"},
  };
  for (const auto& c : cases) {
    EngineRun out = run(c.request);
    EXPECT_EQ(out.exit_code, 1) << c.what;
    ASSERT_EQ(out.events().size(), 1u) << c.what << ": " << out.out << out.err;
    EXPECT_EQ(out.events()[0], error_event("invalid_capsule", c.message)) << c.what;
  }
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_FALSE(fs::exists(work_root_));
}

TEST_F(RenderJob, AFailedFirstHeartbeatEndsTheJobBeforeAnyWorkFolder) {
  struct Case {
    Reply reply;
    Json error;
  } cases[] = {
      {Reply(410), error_event("session_ended", kRenderEnded)},
      {Reply(401), error_event("session_ended", kRenderEnded)},
      {Reply(503), error_event("server_error", "Kovtan returned HTTP 503")},
      {Reply::dropped(), error_event("offline", "Local rendering needs an internet connection")},
  };
  for (const auto& c : cases) {
    ServiceStandin service;
    service.script(kTicket + "heartbeat", {c.reply});
    Json p = base_payload("render", service.base_url());
    p["timeline"] = one_clip_timeline(1.0);
    EngineRun out = run(request(p));
    EXPECT_EQ(out.exit_code, 1) << json::dumps(c.error);
    EXPECT_EQ(out.events(), (std::vector<Json>{kConnecting, c.error}));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, kTicket + "heartbeat");
    EXPECT_EQ(service.requests()[0].json(), (Json{{"message", "Starting"}}));
    EXPECT_FALSE(fs::exists(work_root_)) << json::dumps(c.error);
  }
}

// Runs the engine with its standard output on a pipe the test can look into while the job runs.
class LiveEngine {
 public:
  LiveEngine() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    process::LaunchOptions lo;
    lo.in = process::Stdio::Pipe;
    lo.env = env;
    child_ = std::make_unique<process::Child>(std::vector<std::string>{kovtan::testing::engine_bin(), "render"}, lo);
  }
  void send(const Json& request) {
    const std::string line = json::dumps(request) + "\n";
    EXPECT_EQ(::write(child_->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    child_->close_stdin();
  }
  // What the engine has written so far and nobody has read yet; never waits.
  std::string written_so_far() {
    std::string got;
    char buf[4096];
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  process::Child& child() { return *child_; }

 private:
  std::unique_ptr<process::Child> child_;
};

TEST_F(RenderJob, ADiskShortageIsPostedToTheServiceBeforeTheAppHearsOfIt) {
  Json p = payload();
  p["timeline"] = one_clip_timeline(1.0);
  p["docs"] = asset_docs(1000LL * 1000 * 1000 * 1000 * 1000 * 1000);  // an exabyte to download
  p["urls"] = {{"uploads/a1.mp4", standin_.serve_bytes("a1.mp4", "never fetched")}};

  std::unique_ptr<LiveEngine> engine;
  std::promise<std::string> seen_at_fail;
  standin_.handle(kTicket + "fail", [&](const RecordedRequest&) {
    // The event, had it come first, would already sit in the pipe: the engine writes it before posting.
    seen_at_fail.set_value(engine->written_so_far());
    return Reply(200);
  });
  engine = std::make_unique<LiveEngine>();
  engine->send(request(p));
  auto seen = seen_at_fail.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string before_fail = seen.get();
  process::Child::Output rest = engine->child().communicate({}, 60);

  EXPECT_EQ(*engine->child().returncode(), 1);
  EXPECT_EQ(before_fail.find("disk_full"), std::string::npos) << before_fail;
  std::istringstream lines(before_fail + rest.out);
  std::vector<Json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse_strict(line));
  ASSERT_EQ(events.size(), 2u) << before_fail << rest.out << rest.err;
  EXPECT_EQ(events[0], kConnecting);
  EXPECT_EQ(events[1]["code"], "disk_full");
  const std::string message = events[1]["message"];
  EXPECT_EQ(message.rfind("Not enough free space on your disk: this export needs about ", 0), 0u) << message;
  EXPECT_NE(message.find(" GB is free. Free up some space and try again."), std::string::npos) << message;

  auto fails = standin_.requests_to(kTicket + "fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].json(), (Json{{"error", message}}));
  EXPECT_EQ(fails[0].header("Authorization"), "Bearer tok_test");
  EXPECT_EQ(standin_.media_gets("a1.mp4"), 0);
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(RenderJob, AnAbortKillsEveryChildOfTheJobAndPostsNothing) {
  const std::string media = media_fixture("testsrc2_2s_320x240_30.mp4");
  // The faked programs only note their pid and wait to be killed, so the first of them to start is still
  // running when the ticket ends. The pipeline goes on after its death: every child started then starts after
  // the abort, and must die at once rather than hold the job up.
  struct Case {
    const char* what;
    std::vector<std::string> faked;
  } cases[] = {
      {"the encode running at the abort", {"ffmpeg"}},
      {"a probe running at the abort, and the children started after it", {"ffprobe", "ffmpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bin = dir_ / "bin";
    const fs::path pids = dir_ / "children.pids";
    fs::remove_all(bin);
    fs::remove(pids);
    fs::create_directories(bin);
    for (const std::string& tool : c.faked) {
      std::ofstream(bin / tool) << "#!/bin/sh\necho $$ >> \"$RENDER_TEST_PIDS\"\nexec sleep 60\n";
      fs::permissions(bin / tool, fs::perms::owner_all);
    }

    // The first heartbeat opens the session; the next one, five seconds in, finds the ticket ended.
    ServiceStandin service;
    service.script(kTicket + "heartbeat", {Reply(200), Reply(410)});
    Json p = base_payload("render", service.base_url());
    p["heartbeat_interval_s"] = 5;
    p["timeline"] = one_clip_timeline(2.0);
    p["docs"] = asset_docs(static_cast<long long>(fs::file_size(media)));
    p["urls"] = {{"uploads/a1.mp4", service.serve_file("a1.mp4", media)}};

    const char* path = std::getenv("PATH");
    // A child left running would hold the job up for its whole minute: the run's time limit catches that,
    // and the children it left are still killed below.
    EngineRun out;
    try {
      out = run(request(p), {{"PATH", bin.string() + ":" + (path ? path : "")}, {"RENDER_TEST_PIDS", pids.string()}},
                30);
      EXPECT_EQ(out.exit_code, 3) << out.out << out.err;
      EXPECT_FALSE(out.events().empty()) << out.err;
      if (!out.events().empty()) {
        EXPECT_EQ(out.events().back(), error_event("aborted", kRenderEnded)) << out.out << out.err;
      }
      EXPECT_TRUE(work_folders().empty());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the aborted job did not end: " << e.what();
    }
    EXPECT_TRUE(service.requests_to(kTicket + "fail").empty());
    EXPECT_TRUE(service.requests_to(kTicket + "complete").empty());
    EXPECT_FALSE(fs::exists(dir_ / "out" / "render.mp4"));

    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t pid; in >> pid;) started.push_back(pid);
    ASSERT_FALSE(started.empty()) << "no child had started when the ticket ended: " << out.err;
    for (pid_t pid : started) {
      if (process_running(pid)) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "child " << pid << " outlived the aborted job";
      }
    }
  }
}

TEST_F(RenderJob, ASuccessfulRenderDeliversTheWholeFileAndReportsItsDigest) {
  Json p = one_second_of_the_test_picture();
  const fs::path target = dir_ / "deliveries" / "nested" / "render.mp4";  // the folders do not exist yet
  const fs::path cache = dir_ / "cache";

  Json req = request(p, {{"output_path", target.string()}, {"cache_dir", cache.string()}});
  req.erase("hardware_encode");  // absent: the hardware encoders are probed, and none works on this machine
  EngineRun out = run(req);

  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  ASSERT_TRUE(fs::exists(target));
  const std::string digest = digest::sha256_file_hex(target.string());
  const long long size = static_cast<long long>(fs::file_size(target));
  EXPECT_EQ(out.events(), (std::vector<Json>{
                              kConnecting,
                              {{"event", "status"},
                               {"phase", "rendering"},
                               {"message", "Rendering on this computer"},
                               {"encoder", "libx264"}},
                              {{"event", "done"}, {"output_path", target.string()}, {"sha256", digest}, {"bytes", size}},
                          }));
  auto completes = standin_.requests_to(kTicket + "complete");
  ASSERT_EQ(completes.size(), 1u);
  Json body = completes[0].json();
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "output_sha256");
  EXPECT_EQ(body["output_sha256"], digest);
  EXPECT_EQ(body["output_bytes"], size);
  EXPECT_TRUE(body["render_seconds"].is_number());
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());

  ProbeInfo info = probe(target.string());
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_NEAR(info.duration_s, 1.0, 0.1);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"render.mp4"});  // no partial file beside
  EXPECT_TRUE(work_folders().empty());
  EXPECT_EQ(standin_.media_gets("a1.mp4"), 1);
  EXPECT_EQ(names_in(cache).size(), 1u);  // the download stays in the cache for the next render
}

TEST_F(RenderJob, AFinalMoveThatFailsFailsTheJobAndLeavesNoPartialFile) {
  Json p = one_second_of_the_test_picture();
  // A folder of the user's, not empty, sits where the render is to go: nothing can be moved onto it.
  const fs::path target = dir_ / "out" / "render.mp4";
  fs::create_directories(target);
  std::ofstream(target / "notes.txt") << "mine";

  EngineRun out = run(request(p, {{"output_path", target.string()}}));

  const std::string message = "Couldn't move the finished render to " + target.string() + " (Is a directory)";
  EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
  ASSERT_FALSE(out.events().empty()) << out.err;
  EXPECT_EQ(out.events().back(), error_event("render_failed", message)) << out.out << out.err;
  auto fails = standin_.requests_to(kTicket + "fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].json(), (Json{{"error", message}}));
  EXPECT_TRUE(standin_.requests_to(kTicket + "complete").empty());
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"render.mp4"});  // no partial file beside
  EXPECT_EQ(names_in(target), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(work_folders().empty());
}

// ffmpeg's error output is read as UTF-8 with U+FFFD for the bytes that are not: the failure still reaches
// the application as one error event and the service as one fail post, both carrying the same text.
TEST_F(RenderJob, AnEncoderFailureWhoseErrorOutputIsNotUtf8IsReportedOnce) {
  Json p = one_second_of_the_test_picture();
  EngineRun out = run(request(p), {{"PATH", fake_bin_dir() + ":" + std::getenv("PATH")},
                                   {"FAKE_FAIL_WITH", "Error opening input: bad \\0377\\0376 name\\n"}});

  EXPECT_EQ(out.exit_code, 1) << out.err;
  const std::vector<Json> events = out.events();
  ASSERT_EQ(events.size(), 3u) << out.out << out.err;
  EXPECT_EQ(events[0], kConnecting);
  EXPECT_EQ(events[1]["phase"], "rendering");
  const std::string message = "Failed rendering clip 'c1': Error opening input: bad \uFFFD\uFFFD name\n";
  EXPECT_EQ(events[2], (Json{{"event", "error"}, {"code", "render_failed"}, {"message", message}}));
  const auto fails = standin_.requests_to(kTicket + "fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].json(), (Json{{"error", message}}));
  EXPECT_TRUE(standin_.requests_to(kTicket + "complete").empty());
  EXPECT_TRUE(work_folders().empty());
}

// The temporary folder comes from the environment in any bytes: a work folder that cannot be made in one
// whose name is not UTF-8 is still reported once to the application and once to the service.
TEST_F(RenderJob, AWorkFolderThatCannotBeMadeInAnOddlyNamedTemporaryFolderIsReportedOnce) {
  const fs::path file = dir_ / "a-file-\xFF";  // a file where the temporary folder's parent would be
  std::ofstream(file) << "not a folder";
  const fs::path temp = file / "tmp";
  EngineRun out = run(request(one_second_of_the_test_picture(), {{"work_root", ""}}), {{"TMPDIR", temp.string()}});
  EXPECT_EQ(out.exit_code, 1) << out.err;
  const std::vector<Json> events = out.events();
  ASSERT_EQ(events.size(), 2u) << out.out << out.err;
  EXPECT_EQ(events[0], kConnecting);
  EXPECT_EQ(events[1]["code"], "render_failed");
  const std::string message = events[1]["message"];
  EXPECT_EQ(message.rfind("Couldn't create a work folder for this render (", 0), 0u) << message;
  EXPECT_NE(message.find("a-file-\uFFFD"), std::string::npos) << message;
  const auto fails = standin_.requests_to(kTicket + "fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].json(), (Json{{"error", message}}));
}

}  // namespace
}  // namespace kovtan::testing
