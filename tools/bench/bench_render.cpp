// The render benchmark. Each measurement runs the engine as the desktop application runs it (capsule, loopback
// service, download, clip encodes, join) and, beside it, one hand-written ffmpeg command that makes the same
// cut from the same files; it prints both wall-clock times and their ratio (engine / ffmpeg), and the peak
// resident memory of each side's whole process tree (the engine or ffmpeg with all its descendants, sampled
// from /proc every 20 ms and summed; see tree_sampler.h).
//
//   reference      three 10 s 1280x720 30 fps clips of testsrc2 with a tone, two 1 s crossfades; the two sides
//                  run in turn for --rounds rounds and the medians are compared.
//   captions [N ...]  one minute of 1280x720 talk at 30 fps with N captions back to back (default 120 1200; three
//                  styles, every fifth animated), a PNG logo and a picture-in-picture clip: time, the tree's peak
//                  memory, the most descriptors one process and the tree held, and the work folder's peak size.
//   logos [N ...]  one minute of flat 1280x720 under N PNG logos shown throughout (default 5 50), the same figures.
//   talks [M ...]  M minutes of the captions case's talk at its pace of 120 captions a minute (default 1 5): the
//                  same figures, then each length's time and memory against the first's.
//   scale [N ...]  N clips of 0.1 s (three frames) cut from one 2 s source into a 160x90 timeline, for each N
//                  (default 500 1000): the time, the tree's peak memory and the most clip encodes running at
//                  once, against one ffmpeg command that trims and joins the same ranges; then each count's
//                  time against the first count's. Every round runs each count on both sides in turn.
//   long [N ...]   a timeline of ordinary clips, engine only: N clips of 0.5-2 s cut from eight 12 s sources
//                  with a tone each (testsrc2 at the render size, 30 fps), a crossfade every tenth cut, for
//                  each N (default 100 1000); per count the wall and CPU time (the whole tree's user + system),
//                  the tree's peak memory in all and per phase (clip encodes, stage joins, final join), the
//                  most one join child held, then each count's CPU time against the count before it.
//                  --size WxH (default 640x360) and --clip-s MIN:MAX (default 0.5:2) change the picture and
//                  the clips' lengths.
//
// Options: --rounds R (rounds, default 3 for reference and 1 for scale; medians are printed); --only
// engine|ffmpeg (one side only, for timing it as a whole process from outside); --engine PATH (another
// engine build, for before/after); --nofile N (the open-file soft limit the engine inherits); for logos,
// --size WxH (another picture size) and --digest DIR (each output's per-frame MD5 list written to DIR, its
// own MD5 printed, so that a change meant to keep the pictures can be checked against the build before it).
// A measurement, never a test: nothing is asserted beyond both sides succeeding with the timeline's length.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "common/local_render.h"
#include "common/process.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"
#include "tree_sampler.h"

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
  std::optional<int> rounds;
  std::optional<std::string> only;
  std::optional<std::string> engine;
  std::vector<int> clip_counts = {500, 1000};
  int width = 640, height = 360;           // long: the render size (and the sources')
  double min_clip_s = 0.5, max_clip_s = 2.0;  // long: the clips' lengths
  bool counts_given = false;
  std::optional<int> nofile;  // the open-file soft limit the engine inherits
  bool size_given = false;    // logos: --size replaces the 1280x720 picture
  std::optional<std::string> digest_dir;  // logos: each output's per-frame MD5 list is written here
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

// One side's run: its wall time, the processor time of its whole tree and what the tree held at most.
struct Measured {
  double s = 0;
  kovtan::bench::TreePeak peak;
  double cpu_s = 0;
};

// User and system time of every waited-for descendant so far: the engine waits for its ffmpeg children, so
// their time counts once the engine has been waited for.
double children_cpu_s() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// One engine render of `timeline`, from the request to the engine's exit. `adjust` may change the job and its
// payload first; a `watched` folder's size is sampled with the tree.
Measured engine_render(const std::optional<std::string>& engine, const Json& timeline,
                       const std::vector<SampleAsset>& assets, const fs::path& work, const std::string& output,
                       const std::function<void(kovtan::tools_demo::LocalRender&, Json&)>& adjust = {},
                       const std::string& watched = "") {
  kovtan::tools_demo::LocalRender job;
  if (engine) job.program = *engine;
  fs::remove_all(work / "cache");
  Json payload = job.payload_for(timeline, assets);
  if (adjust) adjust(job, payload);
  kovtan::bench::TreeSampler sampler;
  if (!watched.empty()) sampler.watch(watched);
  const double cpu_before = children_cpu_s();
  sampler.start();
  const auto outcome = job.run(payload, output, (work / "cache").string());
  const kovtan::bench::TreePeak peak = sampler.stop();
  if (outcome.exit_code != 0) {
    std::cerr << outcome.stderr_text.substr(0, 4000);
    for (const auto& e : outcome.events) std::cerr << e.dump() << "\n";
    throw std::runtime_error("the engine's render failed");
  }
  return {outcome.wall_s, peak, children_cpu_s() - cpu_before};
}

Measured timed_command(const std::vector<std::string>& cmd) {
  kovtan::bench::TreeSampler sampler;
  sampler.start();
  const auto started = std::chrono::steady_clock::now();
  const auto r = kovtan::process::run(cmd);
  const double s = seconds_since(started);
  const kovtan::bench::TreePeak peak = sampler.stop();
  if (r.returncode != 0) throw std::runtime_error("the hand-written ffmpeg command failed: " + r.err.substr(0, 4000));
  return {s, peak};
}

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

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
    const Measured m = engine ? engine_run() : ffmpeg_run();
    check_reference_output(*opt.only, engine ? engine_out : ffmpeg_out);
    std::printf("%s: %.2f s, process tree peak %.0f MiB\n", opt.only->c_str(), m.s, megabytes(m.peak.rss_bytes));
    fs::remove_all(work);
    return 0;
  }

  std::printf("== reference timeline: 3 x 10 s 1280x720 30 fps testsrc2 + sine, two 1 s crossfades\n");
  std::vector<double> engine_s, ffmpeg_s, ratios, engine_mb, ffmpeg_mb;
  for (int round = 1; round <= opt.rounds.value_or(3); ++round) {
    const Measured e = engine_run();
    const Measured f = ffmpeg_run();
    engine_s.push_back(e.s);
    ffmpeg_s.push_back(f.s);
    engine_mb.push_back(megabytes(e.peak.rss_bytes));
    ffmpeg_mb.push_back(megabytes(f.peak.rss_bytes));
    ratios.push_back(e.s / f.s);
    check_reference_output("engine", engine_out);
    check_reference_output("ffmpeg", ffmpeg_out);
    std::printf("round %d: engine %.2f s (%.0f MiB), ffmpeg %.2f s (%.0f MiB), ratio %.2f\n", round, e.s,
                engine_mb.back(), f.s, ffmpeg_mb.back(), ratios.back());
    std::fflush(stdout);
  }
  std::printf("engine (whole job: capsule, download, clip encodes, join), median: %.2f s, tree peak %.0f MiB\n",
              median(engine_s), median(engine_mb));
  std::printf("ffmpeg (one hand-written command), median:                       %.2f s, tree peak %.0f MiB\n",
              median(ffmpeg_s), median(ffmpeg_mb));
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

// One clip count's figures over the rounds.
struct ScaleRow {
  std::vector<double> engine_s, ffmpeg_s, ratios, engine_mb, ffmpeg_mb;
  int most_encodes = 0;
};

int run_scale(const Options& opt) {
  const std::string source = scale_source();
  const std::vector<SampleAsset> assets = {{"s", source}};
  const fs::path work = fresh_work_dir("bench-render-scale");
  const std::string engine_out = (work / "engine.mp4").string();
  const std::string ffmpeg_out = (work / "ffmpeg.mp4").string();
  const int rounds = opt.rounds.value_or(1);
  std::printf("== clip-count scale: clips of 0.1 s (3 frames) at %dx%d, %d fps, cut from one 2 s source; %d round%s\n",
              kScaleWidth, kScaleHeight, kFps, rounds, rounds == 1 ? "" : "s");
  std::printf("   memory: resident memory of the side's whole process tree, summed, peak of 20 ms samples\n");
  std::vector<ScaleRow> rows(opt.clip_counts.size());
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t k = 0; k < opt.clip_counts.size(); ++k) {
      const int n = opt.clip_counts[k];
      ScaleRow& row = rows[k];
      std::printf("round %d, %d clips:", round, n);
      if (opt.only != "ffmpeg") {
        const Measured e = engine_render(opt.engine, scale_timeline(n), assets, work, engine_out);
        check_frames("the engine's render", engine_out, n * kScaleClipFrames);
        row.engine_s.push_back(e.s);
        row.engine_mb.push_back(megabytes(e.peak.rss_bytes));
        row.most_encodes = std::max(row.most_encodes, e.peak.clip_encodes);
        std::printf(" engine %.2f s, %.0f MiB, %d clip encodes at once at most;", e.s, row.engine_mb.back(),
                    e.peak.clip_encodes);
      }
      if (opt.only != "engine") {
        const Measured f = timed_command(scale_command(source, n, work, ffmpeg_out));
        check_frames("the hand-written command's output", ffmpeg_out, n * kScaleClipFrames);
        row.ffmpeg_s.push_back(f.s);
        row.ffmpeg_mb.push_back(megabytes(f.peak.rss_bytes));
        std::printf(" ffmpeg %.2f s, %.0f MiB;", f.s, row.ffmpeg_mb.back());
        if (!row.engine_s.empty()) row.ratios.push_back(row.engine_s.back() / f.s);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  // A side that did not run shows as 0.
  auto mid = [](const std::vector<double>& v) { return v.empty() ? 0.0 : median(v); };
  std::printf("medians:\n%6s %10s %10s %9s %10s %10s %14s\n", "clips", "engine s", "engine MiB", "encodes",
              "ffmpeg s", "ffmpeg MiB", "engine/ffmpeg");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const ScaleRow& r = rows[k];
    std::printf("%6d %10.2f %10.0f %9d %10.2f %10.0f %14.2f\n", opt.clip_counts[k], mid(r.engine_s),
                mid(r.engine_mb), r.most_encodes, mid(r.ffmpeg_s), mid(r.ffmpeg_mb), mid(r.ratios));
  }
  // How the time grows with the clip count: each count against the first, round by round.
  for (std::size_t k = 1; k < rows.size(); ++k) {
    for (const auto& [side, times] : {std::pair{"engine", &ScaleRow::engine_s}, std::pair{"ffmpeg", &ScaleRow::ffmpeg_s}}) {
      const std::vector<double>& now = rows[k].*times;
      const std::vector<double>& first = rows[0].*times;
      if (now.empty()) continue;
      std::vector<double> growth;
      for (std::size_t i = 0; i < now.size(); ++i) growth.push_back(now[i] / first[i]);
      std::printf("%s: %d clips take %.2fx the time of %d (median of the rounds' ratios)\n", side,
                  opt.clip_counts[k], median(growth), opt.clip_counts[0]);
    }
  }
  fs::remove_all(work);
  return 0;
}

// ---- ordinary clips ----

constexpr int kLongSources = 8;
constexpr double kLongSourceS = 12.0;

std::string long_source(int index, int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string seconds = std::to_string(static_cast<int>(kLongSourceS));
  return kovtan::testing::custom_media_fixture(
      "bench_long_source" + std::to_string(index) + "_" + seconds + "s_" + size + "_30.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + seconds, "-f", "lavfi", "-i",
       "sine=frequency=" + std::to_string(220 + 55 * index) + ":sample_rate=48000:duration=" + seconds, "-c:v",
       "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-ar", "48000",
       "-shortest"});
}

// Clip lengths and in points from a fixed sequence, so every run and build cuts the same timeline; clip i
// comes from source i mod 8 and every tenth clip crossfades into the next. Returns the timeline's length.
Json long_timeline(const Options& opt, int clip_count, double& length_s) {
  Json clips = Json::array();
  unsigned long long state = 0x2545F4914F6CDD1DULL;
  auto next_unit = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  double at = 0.0;
  for (int i = 0; i < clip_count; ++i) {
    // Whole frames, so that the timeline's length in frames is known exactly.
    const double len = std::round((opt.min_clip_s + (opt.max_clip_s - opt.min_clip_s) * next_unit()) * kFps) / kFps;
    const double in = std::floor((kLongSourceS - len - 0.5) * next_unit() * kFps) / kFps;
    Json c = {{"id", "c" + std::to_string(i)}, {"source_asset_id", "s" + std::to_string(i % kLongSources)},
              {"in_point_s", in}, {"out_point_s", in + len}, {"timeline_start_s", at}};
    if (i % 10 == 9 && i + 1 < clip_count) c["transition_out"] = {{"kind", "crossfade"}, {"duration_s", 0.5}};
    clips.push_back(c);
    at += len;
  }
  length_s = at;
  Json track = {{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", clips}};
  return Json{{"_id", "tl_long"}, {"width", opt.width}, {"height", opt.height}, {"fps", kFps},
              {"tracks", Json::array({track})}};
}

int run_long(const Options& opt) {
  using kovtan::bench::Phase;
  std::vector<SampleAsset> assets;
  for (int i = 0; i < kLongSources; ++i) {
    assets.push_back({"s" + std::to_string(i), long_source(i, opt.width, opt.height)});
  }
  const fs::path work = fresh_work_dir("bench-render-long");
  const std::string out = (work / "engine.mp4").string();
  const int rounds = opt.rounds.value_or(1);
  std::printf("== ordinary clips: %.2f-%.2f s at %dx%d, %d fps, from %d sources with sound, a crossfade every "
              "tenth cut; %d round%s\n", opt.min_clip_s, opt.max_clip_s, opt.width, opt.height, kFps, kLongSources,
              rounds, rounds == 1 ? "" : "s");
  std::printf("   memory: resident memory of the engine's whole process tree, summed, peak of 20 ms samples\n");
  std::printf("%6s %5s %8s %8s %8s %8s %8s %8s %8s %7s %6s\n", "clips", "round", "length s", "wall s", "cpu s",
              "peak MiB", "clips", "stages", "final", "1 join", "joins");
  std::vector<std::vector<double>> cpu(opt.clip_counts.size());
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t k = 0; k < opt.clip_counts.size(); ++k) {
      const int n = opt.clip_counts[k];
      double length_s = 0;
      const Json timeline = long_timeline(opt, n, length_s);
      const Measured m = engine_render(opt.engine, timeline, assets, work, out);
      check_frames("the engine's render", out, static_cast<int>(std::lround(length_s * kFps)));
      cpu[k].push_back(m.cpu_s);
      const auto phase = [&](Phase p) { return megabytes(m.peak.phase_rss_bytes[static_cast<int>(p)]); };
      std::printf("%6d %5d %8.1f %8.2f %8.1f %8.0f %8.0f %8.0f %8.0f %7.0f %6d\n", n, round, length_s, m.s, m.cpu_s,
                  megabytes(m.peak.rss_bytes), phase(Phase::kClipEncodes), phase(Phase::kStageJoins),
                  phase(Phase::kFinalJoin), megabytes(m.peak.largest_join_bytes), m.peak.stage_joins);
      std::fflush(stdout);
    }
  }
  std::printf("(clips, stages, final: the tree's peak while clip encodes, stage joins or the final join ran; 1 join:"
              " the most one join child held; joins: stage joins at once at most)\n");
  for (std::size_t k = 1; k < cpu.size(); ++k) {
    std::printf("engine: %d clips take %.2fx the CPU time of %d (median)\n", opt.clip_counts[k],
                median(cpu[k]) / median(cpu[k - 1]), opt.clip_counts[k - 1]);
  }
  fs::remove_all(work);
  return 0;
}

// ---- overlays: captions and logos ----

constexpr double kTalkS = 60.0;
constexpr int kTalkWidth = 1280;
constexpr int kTalkHeight = 720;

// Captions a talk carries per minute, in the captions case and at every length of the talks case.
constexpr int kCaptionsPerMinute = 120;

// `talk_s` (whole seconds) of 720p talk: a moving picture with a tone.
std::string talk_source(double talk_s = kTalkS) {
  const std::string s = std::to_string(static_cast<int>(talk_s));
  return kovtan::testing::custom_media_fixture(
      "bench_talk_" + s + "s_1280x720_30.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + s, "-f", "lavfi", "-i",
       "sine=frequency=220:sample_rate=48000:duration=" + s, "-c:v", "libx264", "-preset", "veryfast", "-crf", "30",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-ar", "48000", "-shortest"});
}

// A minute of flat grey at w x h, a small file, so that the work folder holds what the overlays add.
std::string grey_source(int w, int h) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  return kovtan::testing::custom_media_fixture(
      "bench_grey_60s_" + size + "_30.mp4",
      {"-f", "lavfi", "-i", "color=c=0x606060:s=" + size + ":rate=30:duration=60", "-f", "lavfi", "-i",
       "sine=frequency=220:sample_rate=48000:duration=60", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
       "yuv420p", "-c:a", "aac", "-ac", "2", "-ar", "48000", "-shortest"});
}

// A 320x160 logo with alpha: a red plate, see-through at its edge.
std::string logo_picture() {
  return kovtan::testing::custom_media_fixture(
      "bench_logo_320x160.png", {"-f", "lavfi", "-i", "color=c=0xD03020:s=320x160,format=rgba",
                                 "-vf", "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(min(X,Y),12),90,255)'",
                                 "-frames:v", "1"});
}

Json base_track(const std::string& asset, double talk_s = kTalkS) {
  return {{"id", "base"}, {"kind", "video"}, {"index", 0},
          {"clips", Json::array({{{"id", "talk"}, {"source_asset_id", asset}, {"in_point_s", 0.0},
                                  {"out_point_s", talk_s}, {"timeline_start_s", 0.0}}})}};
}

Json logo_clip(const std::string& id, double x, double y, double scale, double talk_s = kTalkS) {
  return {{"id", id}, {"source_asset_id", "logo"}, {"in_point_s", 0.0}, {"out_point_s", talk_s},
          {"timeline_start_s", 0.0}, {"keyframes", Json::array({{{"t", 0}, {"x", x}, {"y", y}, {"scale", scale}}})}};
}

// Caption i of n, back to back over the talk: a few words in one of three styles; every fifth animated,
// by turns a word-by-word fill and a fade and slide in.
Json caption_clip(int i, int n, double talk_s) {
  const double length = talk_s / n;
  static const char* const words[] = {"so", "what", "we", "found", "was", "that", "every", "frame", "counts", "here"};
  Json generator = {{"font_size_px", 40 + 8 * (i % 3)}, {"color", i % 3 == 1 ? "#FFE040" : "#FFFFFF"}};
  if (i % 3 == 2) generator["outline_color"] = "#000000";
  std::string content;
  Json word_list = Json::array();
  for (int k = 0; k < 3 + i % 3; ++k) {
    const std::string w = words[(i + k) % 10];
    content += (k ? " " : "") + w;
    word_list.push_back({{"text", w}});
  }
  if (i % 5 == 4 && i % 10 == 4) {
    generator["words"] = word_list;
    generator["word_animation"] = "karaoke_fill";
    generator["word_animation_duration_s"] = length;
  } else {
    generator["content"] = content;
    if (i % 5 == 4) {
      generator["animation_in"] = "slide";
      generator["animation_in_duration_s"] = std::min(0.3, length / 2);
    }
  }
  return {{"id", "cap" + std::to_string(i)}, {"source_kind", "text"}, {"in_point_s", 0.0}, {"out_point_s", length},
          {"timeline_start_s", i * length}, {"generator", generator},
          {"keyframes", Json::array({{{"t", 0}, {"y", 0.75}}})}};
}

Json caption_timeline(int captions, double talk_s = kTalkS) {
  Json caps = Json::array();
  for (int i = 0; i < captions; ++i) caps.push_back(caption_clip(i, captions, talk_s));
  const Json pip = {{"id", "pip"}, {"source_asset_id", "talk"}, {"in_point_s", 0.0}, {"out_point_s", talk_s},
                    {"timeline_start_s", 0.0}, {"keyframes", Json::array({{{"t", 0}, {"x", 0.6}, {"y", -0.6}, {"scale", 0.25}}})}};
  Json tracks = Json::array({base_track("talk", talk_s),
                             {{"id", "pip"}, {"kind", "overlay"}, {"index", 1}, {"clips", Json::array({pip})}},
                             {{"id", "logo"}, {"kind", "overlay"}, {"index", 2},
                              {"clips", Json::array({logo_clip("logo0", -0.8, -0.8, 0.3, talk_s)})}},
                             {{"id", "captions"}, {"kind", "overlay"}, {"index", 3}, {"clips", caps}}});
  return {{"_id", "tl_captions"}, {"width", kTalkWidth}, {"height", kTalkHeight}, {"fps", kFps}, {"tracks", tracks}};
}

// n logos over the whole minute, each on its own track, spread over a w x h picture.
Json logo_timeline(int logos, int w, int h) {
  Json tracks = Json::array({base_track("grey")});
  for (int i = 0; i < logos; ++i) {
    const double x = -0.9 + 1.8 * ((i * 7) % 10) / 9.0, y = -0.9 + 1.8 * ((i * 3) % 5) / 4.0;
    tracks.push_back({{"id", "logo" + std::to_string(i)}, {"kind", "overlay"}, {"index", i + 1},
                      {"clips", Json::array({logo_clip("l" + std::to_string(i), x, y, 0.12)})}});
  }
  return {{"_id", "tl_logos"}, {"width", w}, {"height", h}, {"fps", kFps}, {"tracks", tracks}};
}

// One engine render of an overlay timeline, its work folder watched; asset "logo" is served as a PNG image.
Measured overlay_render(const Options& opt, const Json& timeline, const std::vector<SampleAsset>& assets,
                        const fs::path& work, const std::string& output, double talk_s = kTalkS) {
  fs::remove_all(work / "jobs");
  const Measured m = engine_render(
      opt.engine, timeline, assets, work, output,
      [&](kovtan::tools_demo::LocalRender& job, Json& payload) {
        job.request_extra["work_root"] = (work / "jobs").string();
        payload["docs"]["assets"]["logo"] = {{"_id", "logo"}, {"kind", "image"}, {"content_type", "image/png"},
                                             {"storage_key", "uploads/logo.png"}, {"stored_path", "logo.png"},
                                             {"size_bytes", static_cast<long long>(fs::file_size(logo_picture()))}};
        payload["urls"]["uploads/logo.png"] = job.service().serve_file("logo.png", logo_picture());
      },
      (work / "jobs").string());
  check_frames("the engine's render", output, static_cast<int>(talk_s) * kFps);
  return m;
}

// The figures of one count, one line.
void print_overlay_row(int count, const Measured& m) {
  std::printf("%6d %9.1f %9.1f %10.0f %8d %10d %10.1f\n", count, m.s, m.cpu_s, megabytes(m.peak.rss_bytes), m.peak.descriptors,
              m.peak.tree_descriptors, megabytes(m.peak.folder_bytes));
  std::fflush(stdout);
}

// Writes the per-frame MD5 list of `output`'s decoded picture to `path` and returns the list's own MD5, so
// that two builds' renders can be told apart frame by frame.
std::string frame_digests(const std::string& output, const fs::path& path) {
  fs::create_directories(path.parent_path());
  const auto r = kovtan::process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", output, "-map",
                                       "0:v", "-f", "framemd5", path.string()});
  if (r.returncode != 0) throw std::runtime_error("framemd5 of the render failed: " + r.err.substr(0, 2000));
  const auto sum = kovtan::process::run({"md5sum", path.string()});
  return sum.out.substr(0, 32);
}

int run_overlays(const Options& opt) {
  const bool captions = opt.mode == "captions";
  const int w = opt.size_given ? opt.width : kTalkWidth, h = opt.size_given ? opt.height : kTalkHeight;
  std::vector<int> counts = opt.clip_counts;
  if (!opt.counts_given) counts = captions ? std::vector<int>{120, 1200} : std::vector<int>{5, 50};
  // A folder of this run's own: another run of the benchmark may be under way beside it.
  const fs::path work = fresh_work_dir("bench-render-" + opt.mode + "-" + std::to_string(::getpid()));
  const std::string output = (work / "engine.mp4").string();
  std::vector<SampleAsset> assets;
  if (captions) {
    assets.push_back({"talk", talk_source()});
  } else {
    assets.push_back({"grey", grey_source(w, h)});
  }
  std::printf(captions ? "== captions: one minute of 1280x720 at 30 fps, captions back to back in three styles (every "
                         "fifth animated), a logo and a picture-in-picture clip\n"
                       : "== logos: one minute of flat 1280x720 at 30 fps under n PNG logos, all shown throughout\n");
  std::printf("   memory: the engine's whole process tree, summed, peak of 20 ms samples; descriptors: the most one\n"
              "   process held, and the most the tree held; work: the job's work folder at its largest\n");
  std::printf("%6s %9s %9s %10s %8s %10s %10s\n", captions ? "caps" : "logos", "wall s", "cpu s", "tree MiB", "fds", "tree fds",
              "work MiB");
  std::vector<Measured> rows;
  for (int round = 1; round <= opt.rounds.value_or(1); ++round) {
    for (int n : counts) {
      const Measured m = overlay_render(opt, captions ? caption_timeline(n) : logo_timeline(n, w, h), assets, work, output);
      print_overlay_row(n, m);
      if (opt.digest_dir) {
        const fs::path list = fs::path(*opt.digest_dir) / (opt.mode + "_" + std::to_string(n) + ".framemd5");
        std::printf("       frames: %s (%s)\n", frame_digests(output, list).c_str(), list.string().c_str());
      }
      rows.push_back(m);
    }
  }
  for (std::size_t k = 1; k < counts.size() && k < rows.size(); ++k) {
    std::printf("%d against %d: %.2fx the time, %.2fx the memory\n", counts[k], counts[0], rows[k].s / rows[0].s,
                static_cast<double>(rows[k].peak.rss_bytes) / static_cast<double>(rows[0].peak.rss_bytes));
  }
  fs::remove_all(work);
  return 0;
}

// Talks of growing length at the captions case's pace: per length the same figures, then each length's time
// and memory against the first's beside how much longer it is.
int run_talks(const Options& opt) {
  const std::vector<int> minutes = opt.counts_given ? opt.clip_counts : std::vector<int>{1, 5};
  const fs::path work = fresh_work_dir("bench-render-talks-" + std::to_string(::getpid()));
  const std::string output = (work / "engine.mp4").string();
  std::printf("== talks: m minutes of 1280x720 at 30 fps with %d captions a minute back to back in three styles "
              "(every fifth animated), a logo and a picture-in-picture clip\n", kCaptionsPerMinute);
  std::printf("   memory: the engine's whole process tree, summed, peak of 20 ms samples; descriptors: the most one\n"
              "   process held, and the most the tree held; work: the job's work folder at its largest\n");
  std::printf("%6s %6s %9s %9s %10s %8s %10s %10s\n", "min", "caps", "wall s", "cpu s", "tree MiB", "fds", "tree fds",
              "work MiB");
  std::vector<Measured> rows;
  for (int round = 1; round <= opt.rounds.value_or(1); ++round) {
    for (int m : minutes) {
      const double talk_s = 60.0 * m;
      const int captions = kCaptionsPerMinute * m;
      const Measured r = overlay_render(opt, caption_timeline(captions, talk_s), {{"talk", talk_source(talk_s)}}, work,
                                        output, talk_s);
      std::printf("%6d ", m);
      print_overlay_row(captions, r);
      rows.push_back(r);
    }
  }
  for (std::size_t k = 1; k < minutes.size() && k < rows.size(); ++k) {
    std::printf("%d min against %d: %.2fx the length, %.2fx the time, %.2fx the CPU, %.2fx the memory\n", minutes[k],
                minutes[0], static_cast<double>(minutes[k]) / minutes[0], rows[k].s / rows[0].s,
                rows[k].cpu_s / rows[0].cpu_s,
                static_cast<double>(rows[k].peak.rss_bytes) / static_cast<double>(rows[0].peak.rss_bytes));
  }
  fs::remove_all(work);
  return 0;
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "bench: " << problem << "\n"
            << "usage: kovtan-bench-render [--rounds R] [--only engine|ffmpeg] [--engine PATH] [--nofile N] "
               "[--size WxH] [--digest DIR] [--clip-s MIN:MAX] [reference | scale [CLIPS ...] | long [CLIPS ...] | captions [N ...] "
               "| logos [N ...] | talks [MINUTES ...]]\n";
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
    } else if (arg == "--digest") {
      opt.digest_dir = fs::absolute(value()).string();
    } else if (arg == "--nofile") {
      opt.nofile = positive(value());
    } else if (arg == "--size") {
      const std::string v = value();
      const std::size_t x = v.find('x');
      if (x == std::string::npos) usage("--size takes WxH");
      opt.width = positive(v.substr(0, x));
      opt.height = positive(v.substr(x + 1));
      opt.size_given = true;
    } else if (arg == "--clip-s") {
      const std::string v = value();
      const std::size_t colon = v.find(':');
      try {
        opt.min_clip_s = std::stod(v.substr(0, colon));
        opt.max_clip_s = std::stod(v.substr(colon + 1));
      } catch (const std::exception&) {
        usage("--clip-s takes MIN:MAX");
      }
      if (colon == std::string::npos || !(opt.min_clip_s > 0) || opt.max_clip_s < opt.min_clip_s ||
          opt.max_clip_s > kLongSourceS - 1) {
        usage("--clip-s takes MIN:MAX seconds, 0 < MIN <= MAX <= 11");
      }
    } else if (!mode_given && (arg == "reference" || arg == "scale" || arg == "long" ||
                               arg == "captions" || arg == "logos" || arg == "talks")) {
      opt.mode = arg;
      mode_given = true;
      if (arg == "long") opt.clip_counts = {100, 1000};
    } else if (opt.mode != "reference") {
      counts.push_back(positive(arg));
    } else {
      usage("unknown argument '" + arg + "'");
    }
  }
  if (!counts.empty()) {
    opt.clip_counts = counts;
    opt.counts_given = true;
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  if (opt.nofile) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(*opt.nofile);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) usage("the open-file limit cannot be set to " + std::to_string(*opt.nofile));
  }
  try {
    if (opt.mode == "long") return run_long(opt);
    if (opt.mode == "captions" || opt.mode == "logos") return run_overlays(opt);
    if (opt.mode == "talks") return run_talks(opt);
    return opt.mode == "scale" ? run_scale(opt) : run_reference(opt);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << std::endl;
    return 1;
  }
}
