// The analyze job as the desktop application runs it: the real kovtan-engine program, a capsule sealed to the
// test device, the loopback stand-in of the service, and the generated speech models in the models folder.
// What is checked is what the application and the service see: event lines, exit codes and posts.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/job_events.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/service_standin.h"
#include "support/speech_models.h"
#include "support/test_paths.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

const std::string kAnalysisEnded = "This analysis was cancelled or has expired";

const Json kPreparing = status_event("preparing", "Reading the audio");
const Json kTranscribing = status_event("transcribing", "Transcribing on this computer");

std::string md5sum_of(const std::string& path) {
  const process::RunResult r = process::run({"md5sum", path});
  return r.out.substr(0, 32);
}

class AnalyzeJob : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(kovtan::testing::binary_dir()) / "e2e-analyze" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    standin_.script(kTicket + "heartbeat", {Reply(200)});
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json payload(Json analyze = {{"asset_id", "a1"}}) {
    Json p = base_payload("analyze", standin_.base_url());
    p["analyze"] = std::move(analyze);
    return p;
  }
  // A copy of a fixture in the test's folder, as the user's own file.
  std::string copy_of(const std::string& fixture, const std::string& name) {
    const std::string path = (dir_ / name).string();
    fs::copy_file(fixture, path, fs::copy_options::overwrite_existing);
    return path;
  }
  EngineRun run(const Json& payload, const Json& local_files, std::map<std::string, std::string> env = {}) {
    EngineRunOptions opts;
    opts.stdin_text = json::dumps(job_request(payload, {{"local_files", local_files}})) + "\n";
    opts.env = std::move(env);
    opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    if (!opts.env.count("KOVTAN_MODELS_DIR")) opts.env["KOVTAN_MODELS_DIR"] = speech_models_dir();
    opts.timeout_s = 60;
    return run_engine({"analyze"}, opts);
  }
  // A job against `service` (its heartbeat answered) with `file` as the user's copy of asset `id`.
  static EngineRun run_against(ServiceStandin& service, const Json& analyze, const std::string& id,
                               const std::string& file) {
    service.script(kTicket + "heartbeat", {Reply(200)});
    Json p = base_payload("analyze", service.base_url());
    p["analyze"] = analyze;
    EngineRunOptions opts;
    opts.stdin_text = json::dumps(job_request(p, {{"local_files", {{id, file}}}})) + "\n";
    opts.env = {{"KOVTAN_ENGINE_DEV_VERIFY_KEY", dev_verify_key_b64()}, {"KOVTAN_MODELS_DIR", speech_models_dir()}};
    return run_engine({"analyze"}, opts);
  }
  Json posted_body() {
    const auto posts = standin_.requests_to(kTicket + "analysis-complete");
    EXPECT_EQ(posts.size(), 1u);
    return posts.empty() ? Json() : posts.back().json();
  }

  ServiceStandin standin_;
  fs::path dir_;
};

TEST_F(AnalyzeJob, HearsTheRecordingAndPostsTheLocalTranscript) {
  const std::string file = copy_of(lo_hi_recording(), "talk.mp4");
  const EngineRun out = run(payload(), {{"a1", file}});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(out.events(),
            (std::vector<Json>{kConnecting, kPreparing, kTranscribing, {{"event", "progress"}, {"pct", 100.0}},
                               {{"event", "done"}, {"asset_id", "a1"}, {"verdict", "local"}, {"word_count", 2}}}));
  const Json body = posted_body();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "file_md5", "file_bytes", "has_audio", "duration_s", "sound_s",
                                            "confidence", "low_confidence_ratio", "words", "seconds"}));
  EXPECT_EQ(body["verdict"], "local");
  EXPECT_EQ(body["file_md5"], md5sum_of(file));
  EXPECT_EQ(body["file_bytes"], static_cast<long long>(fs::file_size(file)));
  EXPECT_EQ(body["has_audio"], true);
  ASSERT_EQ(body["words"].size(), 2u);
  EXPECT_EQ(body["words"][0]["word"], "lo");
  EXPECT_NEAR(body["words"][0]["start"].get<double>(), 0.0, 0.08);
  EXPECT_EQ(body["words"][1]["word"], "hi");
  EXPECT_NEAR(body["words"][1]["start"].get<double>(), 0.7, 0.08);
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
  // The heartbeat carried the job's own message once the session had started.
  EXPECT_EQ(standin_.requests_to(kTicket + "heartbeat").front().json(), (Json{{"message", "Starting"}}));
}

// Twice the sound of lo_hi_recording() (0.6 s of 300 Hz, 0.1 s of silence, 0.6 s of 3 kHz: "lo hi"), 2.6 s,
// beside 3.2 s of picture; the options before the sound's input and its filters say where the sound lies.
// The reported duration is how far the sound reaches on the recording's clock.
std::string lo_hi_twice_beside_picture(const std::string& name, const std::vector<std::string>& before_sound,
                                       const std::vector<std::string>& sound_filters) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=black:s=160x90:r=25:d=3.2"};
  args.insert(args.end(), before_sound.begin(), before_sound.end());
  args.insert(args.end(), {"-f", "lavfi", "-i",
                           "aevalsrc=if(lt(mod(t\\,1.3)\\,0.6)\\,0.5*sin(2*PI*300*t)\\,if(lt(mod(t\\,1.3)\\,0.7)"
                           "\\,0\\,0.5*sin(2*PI*3000*t))):s=48000:d=2.6"});
  args.insert(args.end(), sound_filters.begin(), sound_filters.end());
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  return custom_media_fixture(name, args);
}

// A word's time is where its sound is in the file, as the editor shows it beside the picture.
TEST_F(AnalyzeJob, WordsSitWhereTheirSoundIsInTheFile) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<double> starts_s;  // lo, hi, lo, hi
    double duration_s;
  };
  const Case cases[] = {
      {"sound starting 0.5 s after the picture",
       lo_hi_twice_beside_picture("lo_hi_late.mp4", {"-itsoffset", "0.5"}, {}), {0.5, 1.2, 1.8, 2.5}, 3.1},
      // The 0.1 s lead keeps the network's 80 ms frames on the tones' starts; the hole opens at 1.4 s of the
      // file (timestamps after the lead), between the two "lo hi".
      {"0.1 s late and a 0.5 s hole in the sound at 1.4 s",
       lo_hi_twice_beside_picture("lo_hi_hole.mp4", {"-itsoffset", "0.1"},
                                  {"-af", "asetpts='if(gte(T,1.4),PTS+0.5/TB,PTS)'"}),
       {0.1, 0.8, 1.9, 2.6}, 3.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStandin service;
    const EngineRun out = run_against(service, {{"asset_id", "a1"}}, "a1", c.file);
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const auto posts = service.requests_to(kTicket + "analysis-complete");
    ASSERT_EQ(posts.size(), 1u);
    const Json body = posts[0].json();
    ASSERT_EQ(body["words"].size(), 4u) << body;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(body["words"][i]["word"], i % 2 ? "hi" : "lo") << body;
      EXPECT_NEAR(body["words"][i]["start"].get<double>(), c.starts_s[i], 0.05) << body;
    }
    EXPECT_NEAR(body["duration_s"].get<double>(), c.duration_s, 0.03);
  }
}

TEST_F(AnalyzeJob, VerdictsAndAssetIds) {
  const std::string talk = copy_of(lo_hi_recording(), "talk.mp4");
  const std::string silent = copy_of(media_fixture("testsrc2_1s_640x360_25_silent.mp4"), "silent.mp4");
  const std::string long_file = copy_of(
      custom_media_fixture("tone_3s.m4a", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=3",
                                           "-c:a", "aac"}),
      "three.m4a");
  struct Case {
    const char* name;
    Json analyze;
    std::string file;
    const char* verdict;
    size_t words;
    std::function<void(const Json& body, const std::vector<Json>& events)> also;
  };
  const std::vector<Case> cases = {
      {"a confidence nobody reaches", {{"asset_id", "a1"}, {"thresholds", {{"min_confidence", 2}}}}, talk, "cloud", 0,
       [](const Json& body, const std::vector<Json>&) { EXPECT_TRUE(body["confidence"].is_number()); }},
      {"a numeric asset id", {{"asset_id", 42}}, talk, "local", 2,
       [](const Json&, const std::vector<Json>& events) { EXPECT_EQ(events.back()["asset_id"], "42"); }},
      {"a video without sound", {{"asset_id", "a1"}}, silent, "local", 0,
       [](const Json& body, const std::vector<Json>&) {
         EXPECT_EQ(body["has_audio"], false);
         EXPECT_EQ(body["duration_s"], 0.0);
       }},
      {"longer than the limit", {{"asset_id", "a1"}, {"max_duration_s", 1}}, long_file, "cloud", 0,
       [](const Json& body, const std::vector<Json>& events) {
         EXPECT_EQ(body["duration_s"], 2.0);
         EXPECT_EQ(body["sound_s"], 0.0);
         EXPECT_TRUE(body["confidence"].is_null());
         EXPECT_EQ(events, (std::vector<Json>{kConnecting, kPreparing,
                                              {{"event", "done"}, {"asset_id", "a1"}, {"verdict", "cloud"},
                                               {"word_count", 0}}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStandin service;
    const std::string id = c.analyze["asset_id"].is_string() ? c.analyze["asset_id"].get<std::string>() : "42";
    const EngineRun out = run_against(service, c.analyze, id, c.file);
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const auto posts = service.requests_to(kTicket + "analysis-complete");
    ASSERT_EQ(posts.size(), 1u);
    const Json body = posts[0].json();
    EXPECT_EQ(body["verdict"], c.verdict);
    EXPECT_EQ(body["words"].size(), c.words);
    EXPECT_EQ(out.events().back()["word_count"], c.words);
    c.also(body, out.events());
  }
}

TEST_F(AnalyzeJob, FilesThatCannotBeReadWholeFailTheAnalysis) {
  std::string garbage(8192, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string noise = (dir_ / "noise.mp4").string();
  std::ofstream(noise, std::ios::binary) << garbage;
  // An M4A whose index comes first, cut to half its bytes: the index promises 3 s, the data holds about half.
  const std::string whole = custom_media_fixture(
      "tone_3s_index_first.m4a", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=3", "-c:a",
                                  "aac", "-movflags", "+faststart"});
  const std::string cut = (dir_ / "cut.m4a").string();
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(whole) / 2);
  struct Case {
    std::string file;
    std::string prefix, suffix;  // the cut file's share of sound read depends on the codec
  };
  const Case cases[] = {{noise, "audio decode failed: Couldn't read this file", ""},
                        {cut, "audio decode failed: only ", " s of 3.0 s of sound could be read"}};
  for (const auto& [file, prefix, suffix] : cases) {
    SCOPED_TRACE(file);
    ServiceStandin service;
    const EngineRun out = run_against(service, {{"asset_id", "a1"}}, "a1", file);
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
    const Json last = out.events().back();
    EXPECT_EQ(last["code"], "analysis_failed");
    // In the user's words: no ffmpeg text and no path of this computer, in the event or the post.
    const std::string said = last["message"].get<std::string>();
    EXPECT_TRUE(said.starts_with(prefix) && said.ends_with(suffix)) << said;
    const auto fails = service.requests_to(kTicket + "fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].json(), (Json{{"error", last["message"]}}));
    EXPECT_TRUE(service.requests_to(kTicket + "analysis-complete").empty());
  }
}

TEST_F(AnalyzeJob, RefusalsBeforeAnyWork) {
  const std::string talk = copy_of(lo_hi_recording(), "talk.mp4");
  fs::create_directories(dir_ / "folder");
  const std::string no_models = (dir_ / "no_models").string();
  fs::create_directories(no_models);
  const std::string renamed_input = broken_speech_models_dir("breaks_input_name");
  struct Case {
    const char* name;
    Json payload;
    Json local_files;
    std::map<std::string, std::string> env;
    Json last_event;
    bool contacts_service;
    bool posts_fail;
  };
  Json render_capsule = base_payload("render", standin_.base_url());
  Json no_ticket = payload();
  no_ticket.erase("ticket_id");
  const std::vector<Case> cases = {
      {"local_files absent", payload(), nullptr, {}, error_event("no_local_file", "This file isn't on this computer"),
       false, false},
      {"the asset's entry empty", payload(), {{"a1", ""}}, {},
       error_event("no_local_file", "This file isn't on this computer"), false, false},
      {"the entry names a folder", payload(), {{"a1", (dir_ / "folder").string()}}, {},
       error_event("no_local_file", "This file isn't on this computer"), false, false},
      {"a render capsule", render_capsule, {{"a1", talk}}, {},
       error_event("invalid_capsule", "capsule is not for an analysis"), false, false},
      {"no analyze section", base_payload("analyze", standin_.base_url()), {{"a1", talk}}, {},
       error_event("invalid_capsule", "'analyze'"), false, false},
      {"a capsule without its ticket", no_ticket, {{"a1", talk}}, {}, error_event("invalid_capsule", "'ticket_id'"),
       false, false},
      {"no models", payload(), {{"a1", talk}}, {{"KOVTAN_MODELS_DIR", no_models}},
       error_event("not_installed",
                   "the on-device speech model is not installed: " + no_models + "/speech_en.onnx is missing"),
       true, true},
      {"a model that breaks its contract", payload(), {{"a1", talk}}, {{"KOVTAN_MODELS_DIR", renamed_input}},
       error_event("analysis_failed", renamed_input +
                                          "/speech_en.onnx: the model must have an input named 'audio_signal'; its "
                                          "inputs are 'features', 'length' (see \"Speech recogniser\" in "
                                          "models/README.md)"),
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = standin_.requests().size();
    EngineRunOptions opts;
    Json extra = Json::object();
    if (!c.local_files.is_null()) extra["local_files"] = c.local_files;
    opts.stdin_text = json::dumps(job_request(c.payload, extra)) + "\n";
    opts.env = c.env;
    opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    if (!opts.env.count("KOVTAN_MODELS_DIR")) opts.env["KOVTAN_MODELS_DIR"] = speech_models_dir();
    const EngineRun out = run_engine({"analyze"}, opts);
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
    ASSERT_FALSE(out.events().empty()) << out.err;
    EXPECT_EQ(out.events().back(), c.last_event);
    const auto requests = standin_.requests();
    EXPECT_EQ(requests.size() > before, c.contacts_service);
    size_t fails = 0;
    for (size_t i = before; i < requests.size(); ++i) fails += requests[i].path == kTicket + "fail";
    EXPECT_EQ(fails, c.posts_fail ? 1u : 0u);
  }
}

TEST_F(AnalyzeJob, AnEndedTicketDuringTheDecodeAbortsAndLeavesNoChild) {
  const std::string talk = copy_of(lo_hi_recording(), "talk.mp4");
  const fs::path bin = dir_ / "bin";
  const fs::path pids = dir_ / "children.pids";
  fs::create_directories(bin);
  // A decoder that notes its pid and never finishes: only the abort can end it.
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho $$ >> \"$ANALYZE_TEST_PIDS\"\nexec sleep 60\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  standin_.script(kTicket + "heartbeat", {Reply(200), Reply(410)});
  Json p = payload();
  p["heartbeat_interval_s"] = 5;
  const char* path = std::getenv("PATH");
  const EngineRun out = run(p, {{"a1", talk}},
                            {{"PATH", bin.string() + ":" + (path ? path : "")}, {"ANALYZE_TEST_PIDS", pids.string()}});
  EXPECT_EQ(out.exit_code, 3) << out.out << out.err;
  EXPECT_EQ(out.events(), (std::vector<Json>{kConnecting, kPreparing, error_event("aborted", kAnalysisEnded)}));
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
  EXPECT_TRUE(standin_.requests_to(kTicket + "analysis-complete").empty());
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 1u) << out.err;
  for (pid_t pid : started) {
    if (process_running(pid)) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the decoder " << pid << " outlived the aborted job";
    }
  }
}

}  // namespace
}  // namespace kovtan::testing
