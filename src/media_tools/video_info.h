// The media probe: `get_video_info` describes a file with ffprobe and keeps every successful description
// for the rest of the process, keyed by the file's absolute path; an in-place edit drops its entry.
// Thread-safety: safe from any thread; the cache lock is held for one lookup, store or removal, never
// while ffprobe runs, so two threads probing one new path both run ffprobe and the later store wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/tool_result.h"

namespace kovtan::tools {

// What a probe says about a file (the `info` member of a successful probe record).
struct VideoInfo {
  double duration = 0.0;                   // seconds, the container's; 0.0 when ffprobe gives none
  double size_mb = 0.0;                    // file size in MiB, rounded to 2 decimals
  std::optional<long long> width;          // first video stream (cover pictures count); unset without one
  std::optional<long long> height;
  double fps = 0.0;                        // r_frame_rate num/den rounded to 2 decimals; 0 when unreadable
  std::optional<std::string> video_codec;  // codec_name of the first video stream
  std::optional<std::string> audio_codec;  // codec_name of the first audio stream
  bool has_audio = false;

  // Members in the record's order: duration, size_mb, width, height, fps, video_codec, audio_codec,
  // has_audio; unset values are null.
  Json to_json() const;
  // Reads an `info` object back; throws std::invalid_argument when a member is missing or of a wrong kind.
  static VideoInfo from_json(const Json& info);
};

// Probe record: `success`, `error`, `operation` "get_video_info", then `info` on success. A failed probe
// (ffprobe's exit status, unreadable output) is returned as a record and never stored. ffprobe that
// cannot be started throws process::LaunchError.
ToolResult get_video_info(const std::string& input_path);

// The container format ("mov,mp4,m4a,3gp,3g2,mj2", "hls", ...) that a successful probe of `input_path` found,
// or nullopt when the probe fails. Answered from the probe cache when get_video_info already described the
// file now at the path; otherwise runs the same ffprobe with its input held to single-file containers (as
// every child of a job is) and, when the cache has nothing for the path, stores the description for
// get_video_info, so one ffprobe serves both questions.
std::optional<std::string> probed_format_name(const std::string& input_path);

// The pixel format ("rgba", "yuv420p", "pal8", ...) of the first video stream that a successful probe of
// `input_path` found ("" when the file has no video stream or the stream names none), or nullopt when the
// probe fails. Answered from the probe cache like get_video_info, which it fills on a miss.
std::optional<std::string> probed_pixel_format(const std::string& input_path);

// The codec_type of every stream ("video", "audio", "subtitle", "data", ...; "" when a stream gives none), in
// stream order, as the probe that get_video_info keeps for `input_path` found them; nothing when the cache
// holds no description of the path. Never probes.
std::optional<std::vector<std::string>> cached_stream_types(const std::string& input_path);

// How the first video stream's pictures are stored, as ffprobe names it; "" where the probe names nothing (an
// untagged file), so a reader can tell "not said" from any stated value.
struct PictureTags {
  std::string pix_fmt;          // "yuv420p", "yuv420p10le", "yuvj420p", "rgb24", ...
  std::string color_range;      // "tv", "pc"
  std::string color_space;      // the matrix: "bt709", "smpte170m", "bt470bg", "bt2020nc", ...
  std::string color_transfer;   // "bt709", "smpte2084" (PQ), "arib-std-b67" (HLG), ...
  std::string color_primaries;  // "bt709", "bt2020", "smpte170m", "bt470bg", ...
  std::string field_order;      // "progressive", "tt", "bb", "tb", "bt"
  std::optional<long long> height;

  bool operator==(const PictureTags&) const = default;
};

// The picture tags of a stream object of ffprobe's -show_streams output; members that are missing, null,
// "unknown" or not texts read as "".
PictureTags picture_tags_of_stream(const Json& stream);

// The first video stream's picture tags; nullopt when the probe fails or the file has no video stream.
// Answered from the probe cache like get_video_info, which it fills on a miss.
std::optional<PictureTags> probed_picture_tags(const std::string& input_path);

// Probes the distinct paths of `paths` that the cache does not hold yet, up to `workers` at a time, so that
// the get_video_info calls that follow, one path after another, are answered from the cache. Failures are
// not kept (nor reported): the later call probes that path again and answers as it always does.
void probe_all(const std::vector<std::string>& paths, std::size_t workers);

// Drops the cache entry of `path`'s absolute path, if there is one.
void invalidate_video_info_cache(const std::string& path);

// Builds the VideoInfo from ffprobe's JSON text (-show_streams -show_format). Throws std::invalid_argument
// with a short message when the text is not a JSON object of the expected shape or when "duration", "size"
// or a stream's width, height or codec name cannot be read. An unreadable frame rate only makes fps 0.
VideoInfo parse_probe_output(std::string_view json_text);

// num/den of a frame-rate text such as "30000/1001", rounded to 2 decimals; 0.0 when den is 0 or the
// text is not two decimal integers joined by one "/".
double fps_from_rate(const Json& rate);

// A frame rate exactly as a file states it: fps rounded for a record would put the frames of a
// 24000/1001 stream on another grid than its own.
struct FrameRate {
  long long num = 0, den = 1;  // both above 0

  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
  // "num/den", as ffmpeg's rate options read it.
  std::string text() const { return std::to_string(num) + "/" + std::to_string(den); }
  bool operator==(const FrameRate&) const = default;
};

// The first video stream's r_frame_rate, exactly; nullopt when the probe fails, the file has no video
// stream or its rate is not two decimal integers above 0. Answered from the probe cache like
// get_video_info, which it fills on a miss.
std::optional<FrameRate> probed_frame_rate(const std::string& input_path);

// The container's start time in seconds (the time ffmpeg's "-ss" counts from; a broadcast capture may start
// at 10 s or near the 33-bit wrap), 0 when the file states none; nullopt when the probe fails. Answered
// from the probe cache like get_video_info, which it fills on a miss.
std::optional<double> probed_start_time_s(const std::string& input_path);

// Whether the file has a video stream that is not a picture attached to it (an audio file's cover art):
// something that can be played as a picture. nullopt when the probe fails. Answered from the probe cache
// like get_video_info, which it fills on a miss.
std::optional<bool> probed_moving_picture(const std::string& input_path);

}  // namespace kovtan::tools
