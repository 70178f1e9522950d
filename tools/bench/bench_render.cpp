// The render benchmark: a reference timeline (three 10 s 1280x720 30 fps clips of testsrc2 with a tone, two
// 1 s crossfades) rendered by the engine as the desktop application runs it, and the same cut made by one
// hand-written ffmpeg command (trims, xfade and acrossfade in one graph, libx264 veryfast, AAC). Prints both
// wall-clock times and their ratio (engine / ffmpeg). A measurement, never a test: nothing is asserted beyond
// both runs succeeding and lasting as long as the timeline.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/local_render.h"
#include "common/process.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using kovtan::Json;
using kovtan::tools_demo::SampleAsset;

constexpr double kClipS = 10.0;
constexpr double kFadeS = 1.0;
constexpr double kTimelineS = 3 * kClipS;

std::string reference_clip(int index) {
  const std::string tone = std::to_string(330 + 110 * index);
  return kovtan::testing::custom_media_fixture(
      "bench_clip" + std::to_string(index) + "_10s_1280x720_30.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-f", "lavfi", "-i",
       "sine=frequency=" + tone + ":sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "veryfast",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-ar", "48000", "-shortest"});
}

Json reference_timeline() {
  Json clips = Json::array();
  for (int i = 0; i < 3; ++i) {
    Json c = {{"id", "clip" + std::to_string(i)}, {"source_asset_id", "a" + std::to_string(i)},
              {"in_point_s", 0.0}, {"out_point_s", kClipS}, {"timeline_start_s", i * kClipS}};
    if (i < 2) c["transition_out"] = {{"kind", "crossfade"}, {"duration_s", kFadeS}};
    clips.push_back(c);
  }
  Json track = {{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", clips}};
  return Json{{"_id", "tl_bench"}, {"width", 1280}, {"height", 720}, {"fps", 30}, {"tracks", Json::array({track})}};
}

// The same cut in one graph: each clip trimmed to its 10 s, the running picture held for the fade and
// cross-faded into the next clip's first second, the sound likewise; 30 s in all.
std::vector<std::string> hand_written_command(const std::vector<std::string>& inputs, const std::string& output) {
  const std::string clip = "0:" + std::to_string(static_cast<int>(kClipS));
  const std::string fade = std::to_string(static_cast<int>(kFadeS));
  std::string g;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    g += "[" + n + ":v]trim=" + clip + ",setpts=PTS-STARTPTS[v" + n + "];";
    g += "[" + n + ":a]atrim=" + clip + ",asetpts=PTS-STARTPTS[a" + n + "];";
  }
  // Renumbered before each hold: on ffmpeg 5.1 a tpad straight after an xfade starts in the past and the
  // second crossfade would end the picture early.
  g += "[v0]setpts=N/30/TB,tpad=stop_mode=clone:stop_duration=" + fade + "[vp1];[vp1][v1]xfade=transition=fade:duration=" + fade +
       ":offset=10[vj1];";
  g += "[vj1]setpts=N/30/TB,tpad=stop_mode=clone:stop_duration=" + fade + "[vp2];[vp2][v2]xfade=transition=fade:duration=" + fade +
       ":offset=20[v];";
  g += "[a0]apad=pad_dur=" + fade + "[ap1];[ap1][a1]acrossfade=d=" + fade + "[aj1];";
  g += "[aj1]apad=pad_dur=" + fade + "[ap2];[ap2][a2]acrossfade=d=" + fade + "[a]";
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  for (const auto& in : inputs) cmd.insert(cmd.end(), {"-i", in});
  cmd.insert(cmd.end(), {"-filter_complex", g, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset",
                         "veryfast", "-pix_fmt", "yuv420p", "-r", "30", "-c:a", "aac", output});
  return cmd;
}

void report_file(const std::string& what, const std::string& path) {
  const auto info = kovtan::testing::probe(path);
  std::printf("   %s: %dx%d, %d frames, %.3f s\n", what.c_str(), info.width, info.height, info.frames, info.duration_s);
  if (std::abs(info.duration_s - kTimelineS) > 0.1 || info.frames != static_cast<int>(kTimelineS * 30)) {
    throw std::runtime_error(what + " lasts " + std::to_string(info.duration_s) + " s in " + std::to_string(info.frames) + " frames, not the timeline's 30 s in 900");
  }
}

int run_bench() {
  std::vector<std::string> inputs;
  std::vector<SampleAsset> assets;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(reference_clip(i));
    assets.push_back({"a" + std::to_string(i), inputs.back()});
  }
  const fs::path work = fs::path(kovtan::testing::binary_dir()) / "bench-render";
  fs::remove_all(work);
  fs::create_directories(work);

  kovtan::tools_demo::LocalRender job;
  const auto outcome = job.run(job.payload_for(reference_timeline(), assets), (work / "engine.mp4").string(),
                               (work / "cache").string());
  if (outcome.exit_code != 0) {
    std::cerr << outcome.stderr_text;
    for (const auto& e : outcome.events) std::cerr << e.dump() << "\n";
    throw std::runtime_error("the engine's render failed");
  }

  const auto started = std::chrono::steady_clock::now();
  const auto r = kovtan::process::run(hand_written_command(inputs, (work / "ffmpeg.mp4").string()));
  const double ffmpeg_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (r.returncode != 0) throw std::runtime_error("the hand-written ffmpeg command failed: " + r.err);

  std::printf("== reference timeline: 3 x 10 s 1280x720 30 fps testsrc2 + sine, two 1 s crossfades\n");
  report_file("engine", (work / "engine.mp4").string());
  report_file("ffmpeg", (work / "ffmpeg.mp4").string());
  std::printf("engine (whole job: capsule, download, clip encodes, join): %.2f s\n", outcome.wall_s);
  std::printf("ffmpeg (one hand-written command):                         %.2f s\n", ffmpeg_s);
  std::printf("ratio engine / ffmpeg: %.2f\n", outcome.wall_s / ffmpeg_s);
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main() {
  try {
    return run_bench();
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << std::endl;
    return 1;
  }
}
