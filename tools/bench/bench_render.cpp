// The render benchmark. Each measurement runs the engine as the desktop application runs it (capsule, loopback
// service, download, clip encodes, join) and, beside it, one hand-written ffmpeg command that makes the same
// cut from the same files; it prints both wall-clock times and their ratio (engine / ffmpeg).
//
//   reference      three 10 s 1280x720 30 fps clips of testsrc2 with a tone, two 1 s crossfades; the two sides
//                  run in turn for --rounds rounds and the medians are compared.
//   scale [N ...]  N clips of 0.1 s (three frames) cut from one 2 s source into a 160x90 timeline, for each N
//                  (default 50 150 500): the cost per clip, against one ffmpeg command that trims and joins
//                  the same ranges.
//
// Options: --rounds R (reference rounds, default 3); --only engine|ffmpeg (one run of one side, for timing each
// side as a whole process from outside); --engine PATH (another engine build, for before/after).
// A measurement, never a test: nothing is asserted beyond both sides succeeding with the timeline's length.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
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
constexpr int kFps = 30;

// The scale timeline: three-frame clips cut from a short source at this render size.
constexpr int kScaleWidth = 160;
constexpr int kScaleHeight = 90;
constexpr int kScaleClipFrames = 3;
constexpr int kScaleSourceFrames = 60;

struct Options {
  std::string mode = "reference";
  int rounds = 3;
  std::optional<std::string> only;
  std::optional<std::string> engine;
  std::vector<int> clip_counts = {50, 150, 500};
};

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

fs::path fresh_work_dir(const std::string& name) {
  const fs::path work = fs::path(kovtan::testing::binary_dir()) / name;
  fs::remove_all(work);
  fs::create_directories(work);
  return work;
}

// One engine render of `timeline`; its wall time from the request to the engine's exit.
double engine_render(const std::optional<std::string>& engine, const Json& timeline,
                     const std::vector<SampleAsset>& assets, const fs::path& work, const std::string& output) {
  kovtan::tools_demo::LocalRender job;
  if (engine) job.program = *engine;
  fs::remove_all(work / "cache");
  const auto outcome = job.run(job.payload_for(timeline, assets), output, (work / "cache").string());
  if (outcome.exit_code != 0) {
    std::cerr << outcome.stderr_text.substr(0, 4000);
    for (const auto& e : outcome.events) std::cerr << e.dump() << "\n";
    throw std::runtime_error("the engine's render failed");
  }
  return outcome.wall_s;
}

double timed_command(const std::vector<std::string>& cmd) {
  const auto started = std::chrono::steady_clock::now();
  const auto r = kovtan::process::run(cmd);
  const double s = seconds_since(started);
  if (r.returncode != 0) throw std::runtime_error("the hand-written ffmpeg command failed: " + r.err.substr(0, 4000));
  return s;
}

void check_frames(const std::string& what, const std::string& path, int frames) {
  const auto info = kovtan::testing::probe(path);
  if (info.frames != frames) {
    throw std::runtime_error(what + " has " + std::to_string(info.frames) + " frames, not the timeline's " +
                             std::to_string(frames));
  }
}

// ---- the reference cut ----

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
  return Json{{"_id", "tl_bench"}, {"width", 1280}, {"height", 720}, {"fps", kFps}, {"tracks", Json::array({track})}};
}

// The same cut in one graph: each clip trimmed to its 10 s, the running picture held for the fade and
// cross-faded into the next clip's first second, the sound likewise; 30 s in all.
std::vector<std::string> reference_command(const std::vector<std::string>& inputs, const std::string& output) {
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
  g += "[v0]setpts=N/30/TB,tpad=stop_mode=clone:stop_duration=" + fade +
       "[vp1];[vp1][v1]xfade=transition=fade:duration=" + fade + ":offset=10[vj1];";
  g += "[vj1]setpts=N/30/TB,tpad=stop_mode=clone:stop_duration=" + fade +
       "[vp2];[vp2][v2]xfade=transition=fade:duration=" + fade + ":offset=20[v];";
  g += "[a0]apad=pad_dur=" + fade + "[ap1];[ap1][a1]acrossfade=d=" + fade + "[aj1];";
  g += "[aj1]apad=pad_dur=" + fade + "[ap2];[ap2][a2]acrossfade=d=" + fade + "[a]";
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  for (const auto& in : inputs) cmd.insert(cmd.end(), {"-i", in});
  cmd.insert(cmd.end(), {"-filter_complex", g, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset",
                         "veryfast", "-pix_fmt", "yuv420p", "-r", "30", "-c:a", "aac", output});
  return cmd;
}

void check_reference_output(const std::string& what, const std::string& path) {
  const auto info = kovtan::testing::probe(path);
  if (std::abs(info.duration_s - kTimelineS) > 0.1 || info.frames != static_cast<int>(kTimelineS * kFps)) {
    throw std::runtime_error(what + " lasts " + std::to_string(info.duration_s) + " s in " +
                             std::to_string(info.frames) + " frames, not the timeline's 30 s in 900");
  }
}

int run_reference(const Options& opt) {
  std::vector<std::string> inputs;
  std::vector<SampleAsset> assets;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(reference_clip(i));
    assets.push_back({"a" + std::to_string(i), inputs.back()});
  }
  const fs::path work = fresh_work_dir("bench-render");
  const std::string engine_out = (work / "engine.mp4").string();
  const std::string ffmpeg_out = (work / "ffmpeg.mp4").string();
  auto engine_run = [&] { return engine_render(opt.engine, reference_timeline(), assets, work, engine_out); };
  auto ffmpeg_run = [&] { return timed_command(reference_command(inputs, ffmpeg_out)); };

  if (opt.only) {
    const bool engine = *opt.only == "engine";
    const double s = engine ? engine_run() : ffmpeg_run();
    check_reference_output(*opt.only, engine ? engine_out : ffmpeg_out);
    std::printf("%s: %.2f s\n", opt.only->c_str(), s);
    fs::remove_all(work);
    return 0;
  }

  std::printf("== reference timeline: 3 x 10 s 1280x720 30 fps testsrc2 + sine, two 1 s crossfades\n");
  std::vector<double> engine_s, ffmpeg_s, ratios;
  for (int round = 1; round <= opt.rounds; ++round) {
    engine_s.push_back(engine_run());
    ffmpeg_s.push_back(ffmpeg_run());
    ratios.push_back(engine_s.back() / ffmpeg_s.back());
    check_reference_output("engine", engine_out);
    check_reference_output("ffmpeg", ffmpeg_out);
    std::printf("round %d: engine %.2f s, ffmpeg %.2f s, ratio %.2f\n", round, engine_s.back(), ffmpeg_s.back(),
                ratios.back());
    std::fflush(stdout);
  }
  std::printf("engine (whole job: capsule, download, clip encodes, join), median: %.2f s\n", median(engine_s));
  std::printf("ffmpeg (one hand-written command), median:                       %.2f s\n", median(ffmpeg_s));
  std::printf("ratio engine / ffmpeg, median of the rounds: %.2f\n", median(ratios));
  fs::remove_all(work);
  return 0;
}

// ---- the clip-count scale ----

std::string scale_source() {
  return kovtan::testing::custom_media_fixture(
      "bench_scale_source_2s_320x180_30.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
       "yuv420p", "-c:a", "aac", "-ac", "2", "-ar", "48000", "-shortest"});
}

// Clip i plays source frames from (i mod 19) * 3 for three frames, back to back on the timeline.
int scale_first_frame(int i) { return (i % (kScaleSourceFrames / kScaleClipFrames - 1)) * kScaleClipFrames; }

Json scale_timeline(int clip_count) {
  Json clips = Json::array();
  const double length = static_cast<double>(kScaleClipFrames) / kFps;
  for (int i = 0; i < clip_count; ++i) {
    const double in = static_cast<double>(scale_first_frame(i)) / kFps;
    clips.push_back(Json{{"id", "c" + std::to_string(i)}, {"source_asset_id", "s"}, {"in_point_s", in},
                         {"out_point_s", in + length}, {"timeline_start_s", i * length}});
  }
  Json track = {{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", clips}};
  return Json{{"_id", "tl_scale"}, {"width", kScaleWidth}, {"height", kScaleHeight}, {"fps", kFps},
              {"tracks", Json::array({track})}};
}

// The same cut by hand: the source split once per clip, each branch trimmed to its three frames and fitted to
// the frame, every piece joined with its sound in one concat. The graph goes through a script file.
std::vector<std::string> scale_command(const std::string& source, int clip_count, const fs::path& work,
                                       const std::string& output) {
  const std::string size = std::to_string(kScaleWidth) + ":" + std::to_string(kScaleHeight);
  std::string g = "[0:v]split=" + std::to_string(clip_count);
  for (int i = 0; i < clip_count; ++i) g += "[s" + std::to_string(i) + "]";
  g += ";[0:a]asplit=" + std::to_string(clip_count);
  for (int i = 0; i < clip_count; ++i) g += "[t" + std::to_string(i) + "]";
  std::string joined;
  for (int i = 0; i < clip_count; ++i) {
    const std::string n = std::to_string(i);
    const int first = scale_first_frame(i);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "start=%.6f:duration=%.6f", static_cast<double>(first) / kFps,
                  static_cast<double>(kScaleClipFrames) / kFps);
    g += ";[s" + n + "]trim=start_frame=" + std::to_string(first) + ":end_frame=" +
         std::to_string(first + kScaleClipFrames) + ",setpts=PTS-STARTPTS,scale=" + size +
         ":force_original_aspect_ratio=decrease,pad=" + size + ":(ow-iw)/2:(oh-ih)/2,setsar=1[v" + n + "]";
    g += ";[t" + n + "]atrim=" + seconds + ",asetpts=PTS-STARTPTS[a" + n + "]";
    joined += "[v" + n + "][a" + n + "]";
  }
  g += ";" + joined + "concat=n=" + std::to_string(clip_count) + ":v=1:a=1[v][a]";
  const fs::path script = work / "scale_graph.txt";
  std::ofstream(script) << g;
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", source, "-filter_complex_script",
          script.string(), "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
          "yuv420p", "-r", std::to_string(kFps), "-c:a", "aac", output};
}

int run_scale(const Options& opt) {
  const std::string source = scale_source();
  const std::vector<SampleAsset> assets = {{"s", source}};
  const fs::path work = fresh_work_dir("bench-render-scale");
  std::printf("== clip-count scale: clips of 0.1 s (3 frames) at %dx%d, %d fps, cut from one 2 s source\n",
              kScaleWidth, kScaleHeight, kFps);
  std::printf("%6s %10s %12s %10s %12s %7s\n", "clips", "engine s", "s per clip", "ffmpeg s", "s per clip", "ratio");
  for (int n : opt.clip_counts) {
    const std::string engine_out = (work / "engine.mp4").string();
    const std::string ffmpeg_out = (work / "ffmpeg.mp4").string();
    double engine_s = 0, ffmpeg_s = 0;
    if (opt.only != "ffmpeg") {
      engine_s = engine_render(opt.engine, scale_timeline(n), assets, work, engine_out);
      check_frames("the engine's render", engine_out, n * kScaleClipFrames);
    }
    if (opt.only != "engine") {
      ffmpeg_s = timed_command(scale_command(source, n, work, ffmpeg_out));
      check_frames("the hand-written command's output", ffmpeg_out, n * kScaleClipFrames);
    }
    // A side that did not run shows as 0.
    std::printf("%6d %10.2f %12.3f %10.2f %12.3f %7.2f\n", n, engine_s, engine_s / n, ffmpeg_s, ffmpeg_s / n,
                ffmpeg_s > 0 ? engine_s / ffmpeg_s : 0.0);
    std::fflush(stdout);
  }
  fs::remove_all(work);
  return 0;
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "bench: " << problem << "\n"
            << "usage: kovtan-bench-render [--rounds R] [--only engine|ffmpeg] [--engine PATH] "
               "[reference | scale [CLIPS ...]]\n";
  std::exit(2);
}

int positive(const std::string& text) {
  try {
    std::size_t used = 0;
    const int n = std::stoi(text, &used);
    if (used == text.size() && n > 0) return n;
  } catch (const std::exception&) {
  }
  usage("'" + text + "' is not a positive whole number");
}

Options parse(int argc, char** argv) {
  Options opt;
  std::vector<int> counts;
  bool mode_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return std::string(argv[++i]);
    };
    if (arg == "--rounds") {
      opt.rounds = positive(value());
    } else if (arg == "--only") {
      opt.only = value();
      if (*opt.only != "engine" && *opt.only != "ffmpeg") usage("--only takes engine or ffmpeg");
    } else if (arg == "--engine") {
      opt.engine = fs::absolute(value()).string();
    } else if (!mode_given && (arg == "reference" || arg == "scale")) {
      opt.mode = arg;
      mode_given = true;
    } else if (opt.mode == "scale") {
      counts.push_back(positive(arg));
    } else {
      usage("unknown argument '" + arg + "'");
    }
  }
  if (!counts.empty()) opt.clip_counts = counts;
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  try {
    return opt.mode == "scale" ? run_scale(opt) : run_reference(opt);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << std::endl;
    return 1;
  }
}
