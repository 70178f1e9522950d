#include "support/render_job_harness.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/capsule_factory.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

extern char** environ;

namespace kovtan::testing {
namespace fs = std::filesystem;

namespace {

// Polls `done` until it holds or `limit_s` passes; true when it held.
template <typename Condition>
bool within(double limit_s, Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

}  // namespace

Json clip(const std::string& id, const std::string& asset, double in_s, double out_s, double start_s, Json extra) {
  Json c = {{"id", id}, {"source_asset_id", asset}, {"in_point_s", in_s}, {"out_point_s", out_s},
            {"timeline_start_s", start_s}};
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

Json clip_at(int i, double start_s, double length_s) {
  return Json{{"id", "c" + std::to_string(i)}, {"source_asset_id", "a1"},   {"in_point_s", 0.0},
              {"out_point_s", length_s},       {"timeline_start_s", start_s}};
}

Json timeline_of(Json clips, int fps) {
  Json track = {{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", std::move(clips)}};
  return Json{{"_id", "tl_1"}, {"width", 320}, {"height", 240}, {"fps", fps}, {"tracks", Json::array({track})}};
}

Json one_clip_timeline(double length_s) { return timeline_of(Json::array({clip_at(1, 0.0, length_s)})); }

Json asset_docs(long long size_bytes) {
  return Json{{"assets",
               {{"a1", {{"_id", "a1"}, {"kind", "video"}, {"content_type", "video/mp4"},
                        {"storage_key", "uploads/a1.mp4"}, {"stored_path", "a1.mp4"}, {"size_bytes", size_bytes}}}}}};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

std::vector<int> first_frame_rgb(const std::string& path) {
  process::RunResult r = process::run({"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-vf", "scale=1:1",
                                       "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                      60);
  if (r.returncode != 0 || r.out.size() != 3) throw std::runtime_error("cannot read a frame of " + path + ": " + r.err);
  return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
          static_cast<unsigned char>(r.out[2])};
}

bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] != 'Z';
}

std::vector<pid_t> survivors(const std::vector<pid_t>& pids, double limit_s) {
  within(limit_s, [&] {
    for (pid_t pid : pids) {
      if (process_running(pid)) return false;
    }
    return true;
  });
  std::vector<pid_t> left;
  for (pid_t pid : pids) {
    if (!process_running(pid)) continue;
    ::kill(pid, SIGKILL);
    left.push_back(pid);
  }
  return left;
}

std::string own_start_time() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) rest >> field;
  return field;
}

void RenderJobHarness::SetUp() {
  dir_ = fs::path(kovtan::testing::binary_dir()) / "e2e-render-harness" /
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  work_root_ = dir_ / "work";
  output_ = dir_ / "out" / "render.mp4";
  standin_.script(kTicket + "heartbeat", {Reply(200)});
}

void RenderJobHarness::TearDown() { fs::remove_all(dir_); }

Json RenderJobHarness::payload() { return base_payload("render", standin_.base_url()); }

Json RenderJobHarness::payload_with_sources(Json timeline, const std::map<std::string, std::string>& sources) {
  Json p = payload();
  p["timeline"] = std::move(timeline);
  for (const auto& [id, path] : sources) add_served_video(p, id, path);
  return p;
}

Json RenderJobHarness::payload_with_media(Json timeline) {
  Json p = payload();
  p["timeline"] = std::move(timeline);
  const std::string media = media_fixture("testsrc2_2s_320x240_30.mp4");
  p["docs"] = asset_docs(static_cast<long long>(fs::file_size(media)));
  p["urls"] = {{"uploads/a1.mp4", standin_.serve_file("a1.mp4", media)}};
  return p;
}

void RenderJobHarness::add_served_video(Json& payload, const std::string& id, const std::string& path) {
  add_served_asset(payload, id, id + ".mp4", path, "video", "video/mp4");
}

void RenderJobHarness::add_served_asset(Json& payload, const std::string& id, const std::string& file,
                                        const std::string& path, const std::string& kind,
                                        const std::string& content_type) {
  const std::string key = "uploads/" + file;
  payload["docs"]["assets"][id] = {{"_id", id},           {"kind", kind},          {"content_type", content_type},
                                   {"storage_key", key},  {"stored_path", file},
                                   {"size_bytes", static_cast<long long>(fs::file_size(path))}};
  payload["urls"][key] = standin_.serve_file(file, path);
}

Json RenderJobHarness::request(const Json& payload, Json extra) {
  if (!extra.contains("output_path")) extra["output_path"] = output_.string();
  if (!extra.contains("work_root")) extra["work_root"] = work_root_.string();
  if (!extra.contains("hardware_encode")) extra["hardware_encode"] = false;
  return job_request(payload, extra);
}

EngineRun RenderJobHarness::run(const Json& request, double timeout_s, const std::map<std::string, std::string>& env,
                                const std::vector<std::string>& wrapper) {
  EngineRunOptions opts;
  opts.wrapper = wrapper;
  opts.stdin_text = json::dumps(request) + "\n";
  opts.env = env;
  opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
  opts.timeout_s = timeout_s;
  return run_engine({"render"}, opts);
}

std::vector<std::string> RenderJobHarness::work_folders() {
  std::vector<std::string> left;
  for (const auto& n : names_in(work_root_)) {
    if (n.rfind("kovtan-render-", 0) == 0) left.push_back(n);
  }
  return left;
}

std::map<std::string, std::string> RenderJobHarness::noted_children_env() {
  const fs::path bin = dir_ / "noting-bin";
  fs::create_directories(bin);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\necho $$ >> \"$RENDER_TEST_PIDS\"\nexec " << find_on_path(tool)
                              << " \"$@\"\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  return {{"PATH", bin.string() + ":" + (path ? path : "")}, {"RENDER_TEST_PIDS", children_pids().string()}};
}

std::map<std::string, std::string> RenderJobHarness::stuck_encoder_env() {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho $$ >> \"$RENDER_TEST_PIDS\"\nexec sleep 120\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  std::map<std::string, std::string> env = environment();
  env["PATH"] = bin.string() + ":" + env["PATH"];
  env["RENDER_TEST_PIDS"] = children_pids().string();
  env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
  return env;
}

std::unique_ptr<process::Child> RenderJobHarness::start_until_encoding(const Json& request,
                                                                        std::map<std::string, std::string> env) {
  process::LaunchOptions lo;
  lo.in = process::Stdio::Pipe;
  lo.out = process::Stdio::Null;
  lo.err = process::Stdio::Null;
  lo.env = std::move(env);
  auto engine = std::make_unique<process::Child>(std::vector<std::string>{kovtan::testing::engine_bin(), "render"}, lo);
  const std::string line = json::dumps(request) + "\n";
  EXPECT_EQ(::write(engine->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  engine->close_stdin();
  EXPECT_TRUE(within(60, [&] { return !pids_in(children_pids()).empty(); })) << "no encode started";
  return engine;
}

std::vector<pid_t> RenderJobHarness::encoder_pids() const { return pids_in(children_pids()); }

}  // namespace kovtan::testing
