#include "media_tools/video_info.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/pool.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "media_tools/child_guard.h"
#include "media_tools/child_text.h"
#include "media_tools/media_paths.h"

namespace kovtan::tools {
namespace {

constexpr const char* kProbeOperation = "get_video_info";

// A successful probe: the shared record, the container format and the first video stream's pixel format
// it found (which the record does not carry) and which file the path named then ("" for what is not a file).
struct Probed {
  ToolResult record;
  std::string format_name;
  std::string file_identity;
  std::string pixel_format;
  std::vector<std::string> stream_types;
  std::optional<FrameRate> frame_rate;
  std::optional<PictureTags> picture;
  double start_time_s = 0.0;
  bool moving_picture = false;
};

// Device, inode and size of the file at `path`; "" when there is none.
std::string file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size);
}

struct ProbeCache {
  std::mutex mu;
  std::map<std::string, Probed> entries;
};

ProbeCache& cache() {
  static ProbeCache* c = new ProbeCache;  // never destroyed: worker threads may probe while the process exits
  return *c;
}

std::optional<Probed> cache_lookup(const std::string& key) {
  ProbeCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}

void cache_store(const std::string& key, const Probed& probed) {
  ProbeCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.entries.insert_or_assign(key, probed);
}

// A decimal integer with an optional sign, nothing else.
std::optional<long long> strict_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t start = (text.front() == '-' || text.front() == '+') ? 1 : 0;
  if (start == text.size() || text[start] < '0' || text[start] > '9') return std::nullopt;
  long long value = 0;
  auto first = text.data() + start;
  auto last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return text.front() == '-' ? -value : value;
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The first stream whose codec_type is `type`; every entry looked at must be an object with a codec_type.
const Json* first_stream(const Json& streams, const char* type) {
  for (const Json& s : streams) {
    if (!s.is_object()) throw std::invalid_argument("a stream entry of the probe is not an object");
    const Json* kind = member(s, "codec_type");
    if (!kind) throw std::invalid_argument("a stream entry of the probe has no codec_type");
    if (kind->is_string() && kind->get<std::string>() == type) return &s;
  }
  return nullptr;
}

std::optional<long long> stream_int(const Json* stream, const char* key) {
  if (!stream) return std::nullopt;
  const Json* v = member(*stream, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_integer()) throw std::invalid_argument(std::string("the probe's ") + key + " is not a whole number");
  return v->get<long long>();
}

std::optional<std::string> stream_text(const Json* stream, const char* key) {
  if (!stream) return std::nullopt;
  const Json* v = member(*stream, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::invalid_argument(std::string("the probe's ") + key + " is not a text");
  return v->get<std::string>();
}

double format_duration(const Json& format) {
  const Json* v = member(format, "duration");
  if (!v) return 0.0;
  auto d = pycompat::to_float(*v);
  if (!d) throw std::invalid_argument("the probe's duration is not a number");
  return *d;
}

double format_size_mb(const Json& format) {
  const Json* v = member(format, "size");
  if (!v) return 0.0;
  auto bytes = pycompat::to_int(*v);
  if (!bytes) throw std::invalid_argument("the probe's size is not a whole number");
  return pycompat::py_round(static_cast<double>(*bytes) / 1024 / 1024, 2);
}

}  // namespace

Json VideoInfo::to_json() const {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["duration"] = duration;
  j["size_mb"] = size_mb;
  j["width"] = opt(width);
  j["height"] = opt(height);
  j["fps"] = fps;
  j["video_codec"] = opt(video_codec);
  j["audio_codec"] = opt(audio_codec);
  j["has_audio"] = has_audio;
  return j;
}

VideoInfo VideoInfo::from_json(const Json& info) {
  if (!info.is_object()) throw std::invalid_argument("video info must be an object");
  try {
    VideoInfo v;
    v.duration = info.at("duration").get<double>();
    v.size_mb = info.at("size_mb").get<double>();
    if (!info.at("width").is_null()) v.width = info.at("width").get<long long>();
    if (!info.at("height").is_null()) v.height = info.at("height").get<long long>();
    v.fps = info.at("fps").get<double>();
    if (!info.at("video_codec").is_null()) v.video_codec = info.at("video_codec").get<std::string>();
    if (!info.at("audio_codec").is_null()) v.audio_codec = info.at("audio_codec").get<std::string>();
    v.has_audio = info.at("has_audio").get<bool>();
    return v;
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("video info is malformed: ") + e.what());
  }
}

namespace {

// The numerator and denominator of a rate text "num/den" (den not 0).
std::optional<std::pair<long long, long long>> rate_parts(const Json& rate) {
  if (!rate.is_string()) return std::nullopt;
  const std::string& text = rate.get_ref<const std::string&>();
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto num = strict_integer(std::string_view(text).substr(0, slash));
  auto den = strict_integer(std::string_view(text).substr(slash + 1));
  if (!num || !den || *den == 0) return std::nullopt;
  return std::make_pair(*num, *den);
}

std::optional<FrameRate> exact_rate(const Json* rate) {
  const auto parts = rate ? rate_parts(*rate) : std::nullopt;
  if (!parts || parts->first <= 0 || parts->second <= 0) return std::nullopt;
  return FrameRate{parts->first, parts->second};
}

}  // namespace

double fps_from_rate(const Json& rate) {
  const auto parts = rate_parts(rate);
  if (!parts) return 0.0;
  return pycompat::py_round(static_cast<double>(parts->first) / static_cast<double>(parts->second), 2);
}

namespace {

struct ParsedProbe {
  VideoInfo info;
  std::string format_name;
  std::string pixel_format;
  std::vector<std::string> stream_types;
  std::optional<FrameRate> frame_rate;
  std::optional<PictureTags> picture;
  double start_time_s = 0.0;
  bool moving_picture = false;
};

// Whether `streams` hold a video stream that is not a still attached to the file (an audio file's cover art).
bool has_moving_picture(const Json& streams) {
  for (const Json& s : streams) {
    if (!s.is_object() || s.value("codec_type", Json()) != "video") continue;
    const Json disposition = s.value("disposition", Json::object());
    if (!disposition.is_object() || disposition.value("attached_pic", Json(0)) != 1) return true;
  }
  return false;
}

// The container's start time ("start_time" of the format, a decimal text); 0 when absent or unreadable.
double format_start_time(const Json& format) {
  const Json* start = member(format, "start_time");
  if (!start || !start->is_string()) return 0.0;
  try {
    const double v = std::stod(start->get<std::string>());
    return std::isfinite(v) ? v : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

ParsedProbe parse_probe_document(std::string_view json_text) {
  Json doc = json::parse_strict(json_text);
  if (!doc.is_object()) throw std::invalid_argument("the probe's output is not a JSON object");
  const Json empty_object = Json::object();
  const Json empty_array = Json::array();
  const Json* format = member(doc, "format");
  if (!format) format = &empty_object;
  if (!format->is_object()) throw std::invalid_argument("the probe's format is not an object");
  const Json* streams = member(doc, "streams");
  if (!streams) streams = &empty_array;
  if (!streams->is_array()) throw std::invalid_argument("the probe's streams are not a list");

  VideoInfo info;
  info.duration = format_duration(*format);
  info.size_mb = format_size_mb(*format);
  const Json* video = first_stream(*streams, "video");
  const Json* audio = first_stream(*streams, "audio");
  info.width = stream_int(video, "width");
  info.height = stream_int(video, "height");
  const Json* rate = video ? member(*video, "r_frame_rate") : nullptr;
  info.fps = fps_from_rate(rate ? *rate : Json("0/1"));
  info.video_codec = stream_text(video, "codec_name");
  info.audio_codec = stream_text(audio, "codec_name");
  info.has_audio = audio != nullptr;
  const Json* format_name = member(*format, "format_name");
  const Json* pix_fmt = video ? member(*video, "pix_fmt") : nullptr;
  std::vector<std::string> stream_types;
  for (const Json& s : *streams) {
    const Json* kind = s.is_object() ? member(s, "codec_type") : nullptr;
    stream_types.push_back(kind && kind->is_string() ? kind->get<std::string>() : std::string());
  }
  return {info, format_name && format_name->is_string() ? format_name->get<std::string>() : std::string(),
          pix_fmt && pix_fmt->is_string() ? pix_fmt->get<std::string>() : std::string(), std::move(stream_types),
          exact_rate(rate), video ? std::optional<PictureTags>(picture_tags_of_stream(*video)) : std::nullopt,
          format_start_time(*format), has_moving_picture(*streams)};
}

// Runs the probe (inputs restricted to single files when `restricted`), stores a success under `key` when
// `store` and returns it with its record; a failure is returned as a record only.
std::pair<ToolResult, std::optional<Probed>> run_probe(const std::string& key, const std::string& input_path,
                                                       bool restricted, bool store) {
  const std::string identity = file_identity(input_path);
  std::vector<std::string> args = {"ffprobe", "-v", "quiet", "-print_format", "json",
                                   "-show_streams", "-show_format", input_path};
  if (restricted) args = restrict_media_inputs(std::move(args));
  process::RunResult r = process::run(std::move(args));
  if (r.returncode != 0) return {ToolResult::failure(decode_child_text(r.err), kProbeOperation), std::nullopt};

  ParsedProbe parsed;
  try {
    parsed = parse_probe_document(decode_child_text(r.out));
  } catch (const std::exception& e) {
    return {ToolResult::failure(e.what(), kProbeOperation), std::nullopt};
  }
  ToolResult record = ToolResult::ok();
  record.set_operation(kProbeOperation).set("info", parsed.info.to_json());
  Probed probed{record, std::move(parsed.format_name), identity, std::move(parsed.pixel_format),
                std::move(parsed.stream_types), parsed.frame_rate, std::move(parsed.picture), parsed.start_time_s,
                parsed.moving_picture};
  if (store) cache_store(key, probed);
  return {std::move(record), std::move(probed)};
}

}  // namespace

PictureTags picture_tags_of_stream(const Json& stream) {
  auto text = [&stream](const char* key) {
    const Json* v = stream.is_object() ? member(stream, key) : nullptr;
    if (!v || !v->is_string()) return std::string();
    std::string value = v->get<std::string>();
    return value == "unknown" ? std::string() : value;
  };
  PictureTags tags;
  tags.pix_fmt = text("pix_fmt");
  tags.color_range = text("color_range");
  tags.color_space = text("color_space");
  tags.color_transfer = text("color_transfer");
  tags.color_primaries = text("color_primaries");
  tags.field_order = text("field_order");
  const Json* height = stream.is_object() ? member(stream, "height") : nullptr;
  if (height && height->is_number_integer()) tags.height = height->get<long long>();
  return tags;
}

VideoInfo parse_probe_output(std::string_view json_text) { return parse_probe_document(json_text).info; }

ToolResult get_video_info(const std::string& input_path) {
  const std::string key = absolute_path(input_path);
  if (auto hit = cache_lookup(key)) return hit->record;
  return run_probe(key, input_path, false, true).first;
}

std::optional<std::string> probed_format_name(const std::string& input_path) {
  const std::string key = absolute_path(input_path);
  const std::optional<Probed> hit = cache_lookup(key);
  // A description of what the path held before (a file replaced since) does not answer for what it holds now.
  if (hit && !hit->file_identity.empty() && hit->file_identity == file_identity(input_path)) return hit->format_name;
  std::optional<Probed> probed = run_probe(key, input_path, true, !hit).second;
  if (!probed) return std::nullopt;
  return probed->format_name;
}

namespace {

// The cached description of the file at `input_path`, or a fresh probe, stored, on a miss; nullopt when
// the probe fails.
std::optional<Probed> described(const std::string& input_path) {
  const std::string key = absolute_path(input_path);
  if (std::optional<Probed> hit = cache_lookup(key)) return hit;
  return run_probe(key, input_path, false, true).second;
}

}  // namespace

std::optional<std::string> probed_pixel_format(const std::string& input_path) {
  const std::optional<Probed> probed = described(input_path);
  if (!probed) return std::nullopt;
  return probed->pixel_format;
}

std::optional<FrameRate> probed_frame_rate(const std::string& input_path) {
  const std::optional<Probed> probed = described(input_path);
  if (!probed) return std::nullopt;
  return probed->frame_rate;
}

std::optional<double> probed_start_time_s(const std::string& input_path) {
  const std::optional<Probed> probed = described(input_path);
  if (!probed) return std::nullopt;
  return probed->start_time_s;
}

std::optional<bool> probed_moving_picture(const std::string& input_path) {
  const std::optional<Probed> probed = described(input_path);
  if (!probed) return std::nullopt;
  return probed->moving_picture;
}

std::optional<PictureTags> probed_picture_tags(const std::string& input_path) {
  const std::optional<Probed> probed = described(input_path);
  if (!probed) return std::nullopt;
  return probed->picture;
}

std::optional<std::vector<std::string>> cached_stream_types(const std::string& input_path) {
  const std::optional<Probed> hit = cache_lookup(absolute_path(input_path));
  if (!hit) return std::nullopt;
  return hit->stream_types;
}

void probe_all(const std::vector<std::string>& paths, std::size_t workers) {
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    const std::string key = absolute_path(path);
    if (seen.insert(key).second && !cache_lookup(key)) missing.push_back(path);
  }
  if (missing.size() < 2) return;  // nothing to gain over the caller's own probe
  std::vector<std::function<void()>> probes;
  for (const std::string& path : missing) {
    probes.emplace_back([&path] {
      try {
        get_video_info(path);
      } catch (const std::exception&) {
        // ffprobe could not start: the caller's own probe of this path meets the same error.
      }
    });
  }
  pool::run_ordered(workers, std::move(probes));
}

void invalidate_video_info_cache(const std::string& path) {
  const std::string key = absolute_path(path);
  ProbeCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.entries.erase(key);
}

}  // namespace kovtan::tools
