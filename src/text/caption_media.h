// Media helpers of the caption tool: its own video probe (no cache, defaults of its own), a runner for one
// ffmpeg command that reports the tail of the error output, and its colour parser. Children start through
// the process-wide launcher, without a shell, and are waited for without a time limit.
// Thread-safety: no state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "text/font.h"

namespace kovtan::motion_graphics {

// The last characters of ffmpeg's standard error that a failed run reports.
inline constexpr std::size_t kFfmpegErrorTail = 800;

// {"duration": seconds (0.0 without one), "width", "height" (1920 x 1080 without a video stream or value),
// "fps" (r_frame_rate rounded to 3 decimals, half-even; 30.0 when missing or over 0)}, or nullopt when
// ffprobe exits with a status other than 0. Output that is not JSON, a stream without "codec_type" or an
// "r_frame_rate" without exactly one "/" throws std::runtime_error; an ffprobe that cannot start throws
// process::LaunchError.
std::optional<Json> _get_video_info(const std::string& input_path);
// The record from ffprobe's JSON output (-show_streams -show_format); throws as above.
Json video_info_from_probe(const std::string& ffprobe_json);

// Runs `cmd` (program first) to its end: {"success": true, "error": null}, or {"success": false, "error":
// the last 800 characters of its standard error}. A program that cannot start throws process::LaunchError.
Json _run_ffmpeg(const std::vector<std::string>& cmd);

// A colour text: leading "#"s removed, 6 hex digits give alpha 255, 8 give RRGGBBAA, any other length
// white. Throws std::invalid_argument for a value that is not text (null included) and for 6 or 8
// characters that are not all hex digits.
Rgba _hex(const Json& color);

}  // namespace kovtan::motion_graphics
