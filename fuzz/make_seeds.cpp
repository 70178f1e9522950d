// Writes each harness's starting corpus into <folder>/<harness>/ from the same fixtures the unit tests use:
// capsules sealed to the test device, timeline records, tables, WAV buffers of each sample type, the
// built-in font and a fingerprint record of a drawn square.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "audio/wav_file.h"
#include "capsule/local_render_crypto.h"
#include "color/cube_format.h"
#include "color/lut_table.h"
#include "common/json.h"
#include "support/capsule_factory.h"
#include "text/builtin_font.h"
#include "timeline/records.h"
#include "tracking/fingerprint_build.h"
#include "tracking/textured_scene.h"

namespace fs = std::filesystem;
using namespace kovtan;

namespace {

fs::path g_root;

void put(const std::string& harness, const std::string& name, std::string_view bytes) {
  fs::create_directories(g_root / harness);
  std::ofstream(g_root / harness / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

timeline::Timeline sample_timeline() {
  timeline::Timeline tl;
  tl.id = "tl_1";
  tl.fps = 25;
  timeline::Track video;
  video.id = "v1";
  for (int i = 0; i < 3; ++i) {
    timeline::Clip c;
    c.id = "c" + std::to_string(i);
    c.source_asset_id = "a" + std::to_string(i);
    c.in_point_s = 0.5 * i;
    c.out_point_s = 2.0 + i;
    c.timeline_start_s = 2.2 * i;
    if (i == 1) {
      c.transition_in = timeline::Transition{"crossfade", 0.4};
      c.speed_curve = Json::parse(R"([{"t_s": 0, "speed": 1}, {"t_s": 1, "speed": 2}])");
      c.effects = Json::parse(R"([{"kind": "audio", "tag": "v", "filter": "volume=0.5", "params": {}}])");
    }
    video.clips.push_back(c);
  }
  timeline::Track audio;
  audio.id = "m1";
  audio.kind = "audio";
  timeline::Clip music;
  music.id = "music";
  music.out_point_s = 7;
  music.speed = 1.5;
  audio.clips.push_back(music);
  tl.tracks = {video, audio};
  return tl;
}

void capsule_seeds(const Json& timeline_doc) {
  Json payload = testing::base_payload("render", "http://127.0.0.1:9/api");
  payload["timeline"] = timeline_doc;
  payload["docs"] = Json::parse(R"({"assets": [{"_id": "a0", "kind": "video"}, {"_id": "a1", "name": "b"}]})");
  put("capsule_open", "signed_payload", std::string(1, 0) + local_render_crypto::canonical_json(payload));
  put("capsule_open", "unsigned_message", std::string(1, 1) + local_render_crypto::canonical_json(payload));
  put("capsule_open", "sealed_text", std::string(1, 2) + testing::seal(payload));
  put("request_line", "job_request", json::dumps(testing::job_request(payload, {{"output_path", "/tmp/o.mp4"}})) + "\n");
  put("request_line", "version", "{\"kind\": \"version\"}\n");
  put("capsule_db", "by_id", json::dumps(Json{{"capsule", payload}, {"collection", "assets"}, {"filter", {{"_id", "a1"}}}}));
  put("capsule_db", "by_ids",
      json::dumps(Json{{"capsule", payload},
                       {"filter", {{"_id", {{"$in", Json::array({"a1", "a0", "a1", "zz"})}}}}},
                       {"projection", {{"name", 1}}}}));
  put("capsule_db", "refused", json::dumps(Json{{"capsule", payload}, {"filter", {{"kind", "video"}}}}));
}

void color_seeds() {
  put("cube_parse", "identity2", color_lut::format_cube(2, color_lut::identity_table(2)));
  put("cube_parse", "domain",
      "# a comment\nTITLE \"x\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n"
      "0 0 0\n2 0 0\n0 2 0\n2 2 0\n0 0 2\n2 0 2\n0 2 2\n2 2 2\n");
  put("cube_parse", "one_d", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
  put("lut3d_filter", "plain", "/tmp/looks/warm.cube");
  put("lut3d_filter", "hostile", "/tmp/it's: a [b], c;d\\e= .cube ");
  put("effect_filter", "volume", "volume=0.5");
  put("effect_filter", "chain", "highpass=f=200,lowpass=f=3000,acompressor=threshold=0.1");
  put("effect_filter", "eq", "eq=eval=frame:saturation='0.500000'");
  put("effect_filter", "curves", "curves=preset=vintage");
  put("effect_filter", "lut_file", "lut3d=file=/etc/passwd");
  put("effect_filter", "quoted", "volume='0.5\\:x',hue=s=0");
}

void wav_seeds() {
  const fs::path dir = g_root / "wav_read";
  fs::create_directories(dir);
  std::vector<std::int16_t> mono(400);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
  audio_dsp::write_wav((dir / "int16_mono.wav").string(), 8000, mono);
  audio_dsp::write_wav((dir / "float_stereo.wav").string(), 44100, std::vector<float>(200, 0.25f), 2);
  audio_dsp::write_wav((dir / "uint8.wav").string(), 11025, std::vector<std::uint8_t>(100, 128));
  audio_dsp::write_wav((dir / "int32_quad.wav").string(), 48000, std::vector<std::int32_t>(160, -7), 4);
  audio_dsp::write_wav((dir / "double.wav").string(), 22050, std::vector<double>(64, -0.5));
}

void fingerprint_seed() {
  using namespace trackpro::testing;
  trackpro::Quad corners;
  const cv::Mat frame = draw_square(smooth_background(160, 120), cell_texture(48, 7), {80, 60}, 10, 1.0, &corners);
  put("fingerprint_read", "drawn_square", json::dumps(trackpro::build_fingerprint(frame, corners)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <corpus folder>\n";
    return 2;
  }
  g_root = argv[1];
  const Json doc = sample_timeline().to_doc();
  put("timeline_doc", "three_clips", json::dumps(doc));
  put("timeline_doc", "minimal", R"({"_id": "t", "tracks": [{"clips": [{"timeline_start_s": 1e9}]}]})");
  capsule_seeds(doc);
  color_seeds();
  wav_seeds();
  fingerprint_seed();
  put("font_accept", "builtin", motion_graphics::builtin_font_bytes());
  // A one-node model: input x float [1, 3, H] through Relu to y (what onnx.save writes for it).
  put("onnx_signature", "relu",
      std::string("\x08\x07\x3a\x45\x0a\x0c\x0a\x01\x78\x12\x01\x79\x22\x04\x52\x65\x6c\x75\x12\x01\x67\x5a\x18"
                  "\x0a\x01\x78\x12\x13\x0a\x11\x08\x01\x12\x0d\x0a\x02\x08\x01\x0a\x02\x08\x03\x0a\x03\x12\x01"
                  "\x48\x62\x18\x0a\x01\x79\x12\x13\x0a\x11\x08\x01\x12\x0d\x0a\x02\x08\x01\x0a\x02\x08\x03\x0a"
                  "\x03\x12\x01\x48\x42\x04\x0a\x00\x10\x0b",
                  79));
  put("desktop_command", "session",
      "{\"c\":\"windows\"}\n{\"c\":\"look\",\"h\":42,\"n\":3}\n{\"c\":\"at\",\"x\":20,\"y\":30}\n"
      "{\"c\":\"move\",\"x\":5,\"y\":6}\n{\"c\":\"btn\",\"d\":true}\n{\"c\":\"key\",\"k\":4,\"d\":false}\n"
      "{\"c\":\"text\",\"s\":\"hi\"}\n{\"c\":\"wheel\",\"dy\":-3}\n{\"c\":\"where\"}\n{\"c\":\"cursor\"}\n"
      "{\"c\":\"focusEl\"}\n{\"c\":\"reveal\",\"w\":7}\n{\"c\":\"nope\"}");
  return 0;
}
