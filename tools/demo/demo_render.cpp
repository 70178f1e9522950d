// `make demo`: one real render job end to end, the way the desktop application drives the engine. Makes
// sample media with lavfi, serves it from a loopback stand-in of the editor's service, seals a capsule for a
// three-clip timeline (a crossfade, a wipe, a clip at double speed, a built-in LUT look) with a music track
// under it (two pieces crossfaded, normalised to a loudness target, its mids cut by EQ automation) and a
// picture-in-picture overlay that slides in, fades and turns (the layer compositor), runs
// `kovtan-engine render` with the request on standard input, prints the event lines as they come and leaves
// out/demo.mp4 (relative to the folder it runs in). Exits 0 only when the render succeeded and the file
// lasts as long as the timeline.
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "color/builtin_luts.h"
#include "common/digest.h"
#include "common/local_render.h"
#include "common/pycompat.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using kovtan::Json;
using kovtan::tools_demo::SampleAsset;

constexpr int kFps = 30;
constexpr double kTimelineS = 9.0;

// A 640x360, 30 fps H.264 clip of a lavfi picture source with a stereo AAC tone.
std::string sample_clip(const std::string& name, const std::string& picture, int seconds, int tone_hz) {
  const std::string d = std::to_string(seconds);
  return kovtan::testing::custom_media_fixture(
      name, {"-f", "lavfi", "-i", picture + "=size=640x360:rate=30:duration=" + d, "-f", "lavfi", "-i",
             "sine=frequency=" + std::to_string(tone_hz) + ":sample_rate=48000:duration=" + d, "-c:v", "libx264",
             "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-ar", "48000", "-shortest"});
}

// Stereo AAC music of `seconds`: a chord of three tones, its loudness pulsing at `pulse_hz`.
std::string sample_music(const std::string& name, int seconds, int root_hz, double pulse_hz) {
  const std::string r = std::to_string(root_hz);
  char pulse[32];
  std::snprintf(pulse, sizeof pulse, "%.2f", pulse_hz);
  const std::string chord = "(0.2*sin(2*PI*" + r + "*t)+0.12*sin(2*PI*" + r + "*1.25*t)+0.1*sin(2*PI*" + r +
                            "*1.5*t))*(0.7+0.3*sin(2*PI*" + pulse + "*t))";
  return kovtan::testing::custom_media_fixture(
      name, {"-f", "lavfi", "-i", "aevalsrc=" + chord + "|" + chord + ":s=48000:d=" + std::to_string(seconds), "-c:a",
             "aac", "-b:a", "160k"});
}

// The first creative look of the built-in catalogue, as a clip effect; null when the catalogue has none.
Json look_effect() {
  for (const auto& lut : kovtan::color_lut::BUILTIN_LUTS) {
    if (lut.category == "Camera") continue;
    return Json{{"kind", "lut"},
                {"tag", "look"},
                {"lut_key", std::string(kovtan::color_lut::BUILTIN_PREFIX) + std::string(lut.id)},
                {"intensity", 0.8},
                {"enabled", true}};
  }
  return nullptr;
}

Json clip(const std::string& id, const std::string& asset, double in_s, double out_s, double start_s) {
  return Json{{"id", id}, {"source_asset_id", asset}, {"in_point_s", in_s}, {"out_point_s", out_s},
              {"timeline_start_s", start_s}};
}

// The music under the clips: two pieces crossfading over a second at 5 s, normalised to -20 LUFS, with
// EQ automation that cuts the mids while the graded clip plays and brings them back for the end.
Json music_track() {
  Json m1 = clip("music_a", "m1", 0.0, 5.0, 0.0);
  m1["audio_transition_out"] = {{"kind", "crossfade"}, {"duration_s", 1.0}};
  Json m2 = clip("music_b", "m2", 1.0, 5.5, 5.0);
  const Json mid_cut = Json::array({{{"freq", 1000}, {"gain_db", -9.0}, {"width", 0.8}}});
  return Json{{"id", "music"},
              {"kind", "audio"},
              {"index", 1},
              {"clips", Json::array({m1, m2})},
              {"effects", Json::array({{{"kind", "loudness"}, {"filter", "loudnorm=I=-20:TP=-2:LRA=11"}}})},
              {"eq_automation", Json::array({{{"t_s", 0.0}, {"bands", Json::array()}},
                                             {{"t_s", 6.0}, {"bands", mid_cut}},
                                             {{"t_s", 8.0}, {"bands", Json::array()}}})}};
}

// 0–3 s bars of testsrc2, crossfading into HD bars played at double speed (6 s of source in 3 s), wiping
// into gradients with a look, 6–9 s.
// A small copy of the first clip that slides in at the top right, turns a little and fades out again.
Json overlay_track() {
  Json pip = clip("pip", "a1", 0.0, 4.0, 4.5);
  pip["keyframes"] = Json::array({
      {{"t", 0}, {"x", 1.3}, {"y", -0.55}, {"scale", 0.3}, {"rotation", 0}, {"opacity", 0}},
      {{"t", 0.6}, {"x", 0.6}, {"y", -0.55}, {"scale", 0.3}, {"rotation", -4}, {"opacity", 1}, {"ease", "ease_out"}},
      {{"t", 3.4}, {"x", 0.6}, {"y", -0.55}, {"scale", 0.3}, {"rotation", -4}, {"opacity", 1}},
      {{"t", 4.0}, {"x", 0.6}, {"y", -0.55}, {"scale", 0.3}, {"rotation", -4}, {"opacity", 0}}});
  return Json{{"id", "pip_track"}, {"kind", "overlay"}, {"index", 1}, {"clips", Json::array({pip})}};
}

Json sample_timeline() {
  Json c1 = clip("intro", "a1", 0.0, 3.0, 0.0);
  c1["transition_out"] = {{"kind", "crossfade"}, {"duration_s", 0.75}};
  Json c2 = clip("bars_fast", "a2", 0.0, 6.0, 3.0);
  c2["speed"] = 2.0;
  c2["transition_out"] = {{"kind", "wipe"}, {"duration_s", 0.5}};
  Json c3 = clip("graded", "a3", 0.5, 3.5, 6.0);
  if (Json look = look_effect(); !look.is_null()) c3["effects"] = Json::array({look});
  Json track = {{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", Json::array({c1, c2, c3})}};
  return Json{{"_id", "tl_demo"}, {"width", 640}, {"height", 360}, {"fps", kFps},
              {"tracks", Json::array({track, overlay_track(), music_track()})}};
}

int run_demo() {
  std::cout << "== sample media (lavfi, cached in the build folder)" << std::endl;
  const std::vector<SampleAsset> assets = {
      {"a1", sample_clip("demo_testsrc2_4s.mp4", "testsrc2", 4, 440)},
      {"a2", sample_clip("demo_smptehdbars_6s.mp4", "smptehdbars", 6, 660)},
      {"a3", sample_clip("demo_gradients_4s.mp4", "gradients", 4, 880)},
      {"m1", sample_music("demo_music_a_6s.m4a", 6, 220, 0.5)},
      {"m2", sample_music("demo_music_b_7s.m4a", 7, 165, 0.75)},
  };
  for (const auto& a : assets) std::cout << "   " << a.id << ": " << a.path << std::endl;

  kovtan::tools_demo::LocalRender job;
  std::cout << "== editor service stand-in on " << job.service().base_url() << std::endl;
  const Json timeline = sample_timeline();
  const Json payload = job.payload_for(timeline, assets);

  fs::create_directories("out");
  const std::string output = fs::absolute("out/demo.mp4").string();
  const std::string cache = (fs::path(kovtan::testing::binary_dir()) / "demo-cache").string();
  std::cout << "== kovtan-engine render (one request line on stdin; event lines follow)" << std::endl;
  const auto outcome = job.run(payload, output, cache, [](const std::string& line) { std::cout << line << std::endl; });
  if (outcome.exit_code != 0) {
    std::cerr << outcome.stderr_text;
    std::cout << "== the render failed (exit code " << outcome.exit_code << ")" << std::endl;
    return 1;
  }

  const auto info = kovtan::testing::probe(output);
  const std::string digest = kovtan::digest::sha256_file_hex(output);
  const bool digest_ok = outcome.complete_post.is_object() && outcome.complete_post.value("output_sha256", "") == digest;
  std::cout << "== " << output << ": " << info.width << "x" << info.height << " " << info.vcodec << "/"
            << info.acodec << ", " << info.frames << " frames, "
            << kovtan::pycompat::format_g(info.duration_s) << " s (timeline " << kovtan::pycompat::format_g(kTimelineS)
            << " s), rendered in " << kovtan::pycompat::format_g(outcome.wall_s, 3) << " s" << std::endl;
  std::cout << "== complete post " << (digest_ok ? "matches" : "does NOT match") << " the file's SHA-256"
            << std::endl;
  const bool length_ok = info.frames == static_cast<int>(kTimelineS * kFps) && std::abs(info.duration_s - kTimelineS) < 0.05;
  if (!length_ok) std::cout << "== the file does not last as long as the timeline" << std::endl;
  return digest_ok && length_ok ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run_demo();
  } catch (const std::exception& e) {
    std::cerr << "demo: " << e.what() << std::endl;
    return 1;
  }
}
