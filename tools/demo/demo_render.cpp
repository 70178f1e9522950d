// `make demo`: one real render job end to end, the way the desktop application drives the engine. Makes
// sample media with lavfi, serves it from a loopback stand-in of the editor's service, seals a capsule for a
// three-clip timeline (a crossfade, a wipe, a clip at double speed, a built-in LUT look), runs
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

// 0–3 s bars of testsrc2, crossfading into HD bars played at double speed (6 s of source in 3 s), wiping
// into gradients with a look, 6–9 s.
Json sample_timeline() {
  Json c1 = clip("intro", "a1", 0.0, 3.0, 0.0);
  c1["transition_out"] = {{"kind", "crossfade"}, {"duration_s", 0.75}};
  Json c2 = clip("bars_fast", "a2", 0.0, 6.0, 3.0);
  c2["speed"] = 2.0;
  c2["transition_out"] = {{"kind", "wipe"}, {"duration_s", 0.5}};
  Json c3 = clip("graded", "a3", 0.5, 3.5, 6.0);
  if (Json look = look_effect(); !look.is_null()) c3["effects"] = Json::array({look});
  Json track = {{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", Json::array({c1, c2, c3})}};
  return Json{{"_id", "tl_demo"}, {"width", 640}, {"height", 360}, {"fps", kFps}, {"tracks", Json::array({track})}};
}

int run_demo() {
  std::cout << "== sample media (lavfi, cached in the build folder)" << std::endl;
  const std::vector<SampleAsset> assets = {
      {"a1", sample_clip("demo_testsrc2_4s.mp4", "testsrc2", 4, 440)},
      {"a2", sample_clip("demo_smptehdbars_6s.mp4", "smptehdbars", 6, 660)},
      {"a3", sample_clip("demo_gradients_4s.mp4", "gradients", 4, 880)},
  };
  for (const auto& a : assets) std::cout << "   " << a.id << ": " << a.path << std::endl;

  kovtan::tools_demo::LocalRender job;
  std::cout << "== editor service stand-in on " << job.service().base_url() << std::endl;
  const Json timeline = sample_timeline();
  const Json payload = job.payload_for(timeline, assets);

  fs::create_directories("out");
  const std::string output = fs::absolute("out/demo.mp4").string();
  const std::string cache = (fs::path(KOVTAN_BINARY_DIR) / "demo-cache").string();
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
