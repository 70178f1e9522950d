#include "tracking/video_probe.h"

#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "tracking/track_config.h"

namespace kovtan::trackpro {
namespace {

std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

double duration_of(const Json& stream) {
  if (!stream.contains("duration")) return 0.0;
  const Json& d = stream["duration"];
  if (d.is_null() || (d.is_string() && d.get_ref<const std::string&>().empty())) return 0.0;
  const auto v = pycompat::to_float(d);
  if (!v) throw std::invalid_argument("the stream's duration is not a number");
  return *v;
}

int whole_size(const Json& stream, const char* key) {
  const auto v = pycompat::to_int(stream.at(key));
  if (!v) throw std::invalid_argument(std::string("the stream's ") + key + " is not a whole number");
  return static_cast<int>(*v);
}

long long rotation_of(const Json& stream) {
  long long rotation = 0;
  if (stream.contains("side_data_list") && stream["side_data_list"].is_array()) {
    for (const Json& entry : stream["side_data_list"]) {
      if (!entry.is_object() || !entry.contains("rotation")) continue;
      const auto r = pycompat::to_float(entry["rotation"]);
      if (!r) throw std::invalid_argument("a rotation is not a number");
      rotation = pycompat::py_round_int(*r);
    }
  }
  if (rotation == 0 && stream.contains("tags") && stream["tags"].is_object() && stream["tags"].contains("rotate")) {
    const Json& tag = stream["tags"]["rotate"];
    if (tag.is_string()) rotation = pycompat::to_int(tag).value_or(0);
  }
  return rotation;
}

// The stream's sample aspect ratio ("4:3": each stored pixel is shown 4/3 as wide as high); 1.0 when it is
// absent, "0:1" (unknown) or not two positive numbers.
double pixel_aspect(const Json& stream) {
  if (!stream.contains("sample_aspect_ratio") || !stream["sample_aspect_ratio"].is_string()) return 1.0;
  const std::string& text = stream["sample_aspect_ratio"].get_ref<const std::string&>();
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return 1.0;
  const auto num = pycompat::to_int(Json(text.substr(0, colon)));
  const auto den = pycompat::to_int(Json(text.substr(colon + 1)));
  if (!num || !den || *num <= 0 || *den <= 0) return 1.0;
  return static_cast<double>(*num) / static_cast<double>(*den);
}

}  // namespace

double _rate(const Json& value) {
  const std::string text = value_text(value);
  const auto slash = text.find('/');
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return 0.0;
  const auto num = pycompat::to_float(Json(text.substr(0, slash)));
  const auto den = pycompat::to_float(Json(text.substr(slash + 1)));
  if (!num || !den) return 0.0;
  return *den == 0.0 ? 0.0 : *num / *den;
}

VideoProbe _probe_from_json(const Json& answer) {
  const Json streams = answer.is_object() && answer.contains("streams") ? answer["streams"] : Json::array();
  if (!streams.is_array() || streams.empty()) throw TrackError(kMsgNoVideo);
  const Json& stream = streams[0];
  const double r_fps = stream.contains("r_frame_rate") ? _rate(stream["r_frame_rate"]) : 0.0;
  const double avg_fps = stream.contains("avg_frame_rate") ? _rate(stream["avg_frame_rate"]) : 0.0;
  VideoProbe p;
  p.vfr = r_fps != 0.0 && avg_fps != 0.0 && std::fabs(r_fps - avg_fps) / r_fps > 0.02;
  p.fps = p.vfr ? avg_fps : r_fps;
  if (p.fps == 0.0) p.fps = avg_fps;
  if (p.fps == 0.0) p.fps = 30.0;
  const double duration = duration_of(stream);
  long long total = 0;
  std::optional<long long> counted;
  if (!p.vfr && stream.contains("nb_frames") && stream["nb_frames"].is_string()) {
    counted = pycompat::to_int(stream["nb_frames"]);
  } else if (!p.vfr && stream.contains("nb_frames") && stream["nb_frames"].is_number_integer()) {
    counted = stream["nb_frames"].get<long long>();
  }
  total = counted ? *counted : pycompat::py_round_int(duration * p.fps);
  p.total_frames = std::max(0LL, total);
  p.width = whole_size(stream, "width");
  p.height = whole_size(stream, "height");
  // The picture as it is shown: stored pixels that are not square are widened (or narrowed) to square
  // ones, so that every position and size the job reports is in pixels a viewer sees.
  const double aspect = pixel_aspect(stream);
  if (aspect != 1.0) p.width = static_cast<int>(std::max(1LL, pycompat::py_round_int(p.width * aspect)));
  if (std::llabs(rotation_of(stream)) % 180 == 90) std::swap(p.width, p.height);
  return p;
}

VideoProbe probe_video(const std::string& video_path, double timeout_s) {
  const process::RunResult r = process::run(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-print_format", "json", "-show_streams", video_path},
      timeout_s);
  if (r.returncode != 0) throw TrackError(kMsgCantReadVideo);
  return _probe_from_json(json::parse_strict(r.out.empty() ? std::string("{}") : r.out));
}

}  // namespace kovtan::trackpro
