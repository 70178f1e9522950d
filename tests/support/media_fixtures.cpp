#include "support/media_fixtures.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "common/json.h"
#include "common/process.h"
#include "support/build_cache.h"

namespace kovtan::testing {

namespace {

// No fixture takes long to make; a limit turns a stuck ffmpeg into an error instead of a hung test.
constexpr double kToolTimeoutS = 120;

using Args = std::vector<std::string>;

Args lavfi(const std::string& source) { return {"-f", "lavfi", "-i", source}; }

Args concat(std::initializer_list<Args> parts) {
  Args all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Args kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

// Name → ffmpeg inputs and output options. Names state what the file holds; tests assert on those facts.
const std::map<std::string, Args>& fixture_table() {
  static const std::map<std::string, Args> table = {
      {"testsrc2_2s_320x240_30.mp4",
       concat({lavfi("testsrc2=size=320x240:rate=30:duration=2"),
               lavfi("sine=frequency=440:sample_rate=48000:duration=2"), kH264,
               {"-c:a", "aac", "-ac", "2", "-ar", "48000"}})},
      {"testsrc2_1s_640x360_25_silent.mp4",
       concat({lavfi("testsrc2=size=640x360:rate=25:duration=1"), kH264, {"-an"}})},
      {"red_1s_320x240.mp4", concat({lavfi("color=c=red:size=320x240:rate=30:duration=1"), kH264, {"-an"}})},
      {"sine_440_2s_48k.wav",
       concat({lavfi("sine=frequency=440:sample_rate=48000:duration=2"), {"-c:a", "pcm_s16le", "-ac", "1"}})},
      {"sine_1k_1s_16k_mono.wav",
       concat({lavfi("sine=frequency=1000:sample_rate=16000:duration=1"), {"-c:a", "pcm_s16le", "-ac", "1"}})},
      // Alpha: 0 over the left quarter, 255 over the right quarter, a linear ramp between.
      {"alpha_1s_320x240.mov",
       concat({lavfi("testsrc2=size=320x240:rate=30:duration=1,format=argb,"
                     "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':"
                     "a='clip((X-W/4)*255/(W/2),0,255)'"),
               {"-c:v", "qtrle", "-pix_fmt", "argb"}})},
      {"still_320x240.png", concat({lavfi("testsrc2=size=320x240:rate=1"), {"-frames:v", "1"}})},
  };
  return table;
}

void run_ffmpeg_into(const Args& args, const std::string& output) {
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(output);
  auto r = process::run(cmd, kToolTimeoutS);
  if (r.returncode != 0) {
    throw std::runtime_error("ffmpeg could not make " + output + " (exit " + std::to_string(r.returncode) +
                             "): " + r.err);
  }
}

double rate_of(const Json& stream, const char* key) {
  std::string text = stream.value(key, std::string("0/0"));
  auto slash = text.find('/');
  double num = std::stod(text.substr(0, slash));
  double den = slash == std::string::npos ? 1.0 : std::stod(text.substr(slash + 1));
  return den == 0 ? 0 : num / den;
}

int int_of(const Json& obj, const char* key) {
  if (!obj.contains(key)) return 0;
  const Json& v = obj[key];
  if (v.is_number()) return v.get<int>();
  if (v.is_string()) {
    try {
      return std::stoi(v.get<std::string>());
    } catch (const std::exception&) {
      return 0;  // "N/A"
    }
  }
  return 0;
}

void read_video(const Json& s, ProbeInfo& info) {
  info.has_video = true;
  info.vcodec = s.value("codec_name", "");
  info.pix_fmt = s.value("pix_fmt", "");
  info.width = int_of(s, "width");
  info.height = int_of(s, "height");
  info.fps = rate_of(s, "avg_frame_rate");
  if (info.fps == 0) info.fps = rate_of(s, "r_frame_rate");
  info.frames = int_of(s, "nb_read_frames");
}

void read_audio(const Json& s, ProbeInfo& info) {
  info.has_audio = true;
  info.acodec = s.value("codec_name", "");
  info.sample_rate = int_of(s, "sample_rate");
  info.channels = int_of(s, "channels");
}

}  // namespace

std::string custom_media_fixture(const std::string& name, const std::vector<std::string>& args) {
  auto key_parts = args;
  key_parts.push_back(name);
  return cached_build_file("test-fixtures", recipe_key(key_parts), name,
                           [&](const std::string& tmp) { run_ffmpeg_into(args, tmp); });
}

std::string media_fixture(const std::string& name) {
  const auto& table = fixture_table();
  auto it = table.find(name);
  if (it == table.end()) throw std::invalid_argument("no media fixture named '" + name + "'");
  return custom_media_fixture(name, it->second);
}

std::string frames_length_text(const std::string& rate, int frame_count) {
  const std::size_t slash = rate.find('/');
  const long long num = std::stoll(rate.substr(0, slash));
  const long long den = slash == std::string::npos ? 1 : std::stoll(rate.substr(slash + 1));
  const long long us = frame_count * den * 1'000'000LL / num;
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", us / 1'000'000, us % 1'000'000);
  return text;
}

ProbeInfo probe(const std::string& path) {
  auto r = process::run({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-count_frames", "-of",
                         "json", path},
                        kToolTimeoutS);
  if (r.returncode != 0) throw std::runtime_error("ffprobe could not read " + path + ": " + r.err);
  Json doc = Json::parse(r.out);

  ProbeInfo info;
  const Json& format = doc.value("format", Json::object());
  info.format_name = format.value("format_name", "");
  if (format.contains("duration")) info.duration_s = std::stod(format["duration"].get<std::string>());
  for (const auto& s : doc.value("streams", Json::array())) {
    std::string type = s.value("codec_type", "");
    bool cover_art = s.contains("disposition") && int_of(s["disposition"], "attached_pic") == 1;
    if (type == "video" && !info.has_video && !cover_art) read_video(s, info);
    if (type == "audio" && !info.has_audio) read_audio(s, info);
  }
  return info;
}

}  // namespace kovtan::testing
