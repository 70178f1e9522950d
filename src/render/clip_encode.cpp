#include "render/clip_encode.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/errors.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "render/animated_grade.h"
#include "render/arg_text.h"
#include "render/clip_audio.h"
#include "render/clip_video_filters.h"
#include "render/fit_filters.h"
#include "render/ramped_clip.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

// The constant-speed retime, or nothing at speed 1. A speed that is not above 0 (or not finite) has no
// playable timing; it is refused here, before any child starts.
std::optional<std::string> constant_speed_filter(const timeline::Clip& clip) {
  const double speed = timeline::real_of(clip.speed, clip.id, "speed");
  if (!(speed > 0) || !std::isfinite(speed)) {
    throw RenderError(timeline::clip_owner(clip.id) + " has speed " + timeline::quoted(clip.speed) +
                      ", which cannot be played; give the clip a speed above 0.");
  }
  if (speed == 1.0) return std::nullopt;
  return "setpts=" + pycompat::py_float_str(1.0 / speed) + "*PTS";
}

std::string render_still(const timeline::Clip& clip, const std::string& source_path, const std::string& temp_dir,
                         int index, int width, int height, const Json& fps, bool preserve_alpha, const Json& duration) {
  const std::string output = _segment_path(temp_dir, index, preserve_alpha);
  const Args chain = _clip_picture_filters(clip, temp_dir, width, height, preserve_alpha, std::nullopt);
  // "-t" after the input limits the output: the still repeats at `fps` for the clip's duration.
  Args cmd{"ffmpeg",   "-y",
           "-loop",    "1",
           "-i",       source_path,
           "-t",       _arg_number(duration),
           "-r",       _arg_number(fps),
           "-pix_fmt", preserve_alpha ? "argb" : "yuv420p",
           "-vf",      join(chain, ",")};
  if (preserve_alpha) {
    append(cmd, {"-c:v", "qtrle", "-threads", "0", "-an", output});
  } else {
    append(cmd, {"-c:v", "libx264", "-preset", "veryfast", "-threads", "0", "-an", output});
  }
  PartialOutput written(output);
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) {
    throw RenderError("Failed rendering image clip " + timeline::quoted(clip.id) + ": " + result.error().value_or(""));
  }
  written.keep();
  return output;
}

std::string render_video(const timeline::Clip& clip, const std::string& source_path, const std::string& temp_dir,
                         int index, bool has_audio, int width, int height, bool preserve_alpha, const Json& duration) {
  const std::optional<std::string> retime = constant_speed_filter(clip);
  const std::string output = _segment_path(temp_dir, index, preserve_alpha);
  const std::string in_point = _arg_number(clip.in_point_s);
  const std::string span = _arg_number(duration);

  // The picture chain first, so a refused effect or LUT fails before the alpha probe starts a child.
  Args chain = _clip_picture_filters(clip, temp_dir, width, height, preserve_alpha, retime);
  const Args decoder = _source_decoder_args(source_path, preserve_alpha, chain);

  Args audio_filters;
  if (has_audio) {
    // include_speed: the tempo change keeps the audio as long as the retimed picture.
    audio_filters = _clip_audio_filters(clip, "c" + std::to_string(index),
                                        Args{"-ss", in_point, "-t", span, "-i", source_path}, true);
    // Silence to the played length last, so the segment has its audio stream even where the source's sound
    // stops before the range begins: the join is told the segment carries sound and maps it.
    const double played_s = duration.get<double>() / timeline::real_of(clip.speed, clip.id, "speed");
    audio_filters.push_back(_silence_to_length(played_s));
  }

  // "-ss" and "-t" before "-i": only the clip's range of the source is read.
  Args cmd{"ffmpeg", "-y", "-ss", in_point, "-t", span};
  append(cmd, decoder);
  append(cmd, {"-i", source_path});
  if (preserve_alpha) append(cmd, {"-pix_fmt", "argb"});
  append(cmd, {"-vf", join(chain, ",")});
  if (has_audio && !audio_filters.empty()) append(cmd, {"-af", join(audio_filters, ",")});
  append(cmd, {"-c:v", preserve_alpha ? "qtrle" : "libx264"});
  if (!preserve_alpha) append(cmd, {"-preset", "veryfast"});
  append(cmd, has_audio ? Args{"-threads", "0", "-c:a", "aac"} : Args{"-threads", "0", "-an"});
  append(cmd, _exact_frame_times_args());
  cmd.push_back(output);

  PartialOutput written(output);
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) {
    throw RenderError("Failed rendering clip " + timeline::quoted(clip.id) + ": " + result.error().value_or(""));
  }
  written.keep();
  return output;
}

}  // namespace

std::string _arg_number(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return pycompat::py_float_str(value.get<double>());
  throw std::invalid_argument("not a number: " + timeline::quoted(value));
}

std::string _six_decimals(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

std::string _silence_to_length(double seconds) { return "apad=whole_dur=" + _six_decimals(seconds); }

Args _exact_frame_times_args() { return {"-fps_mode", "passthrough", "-enc_time_base", "-1"}; }

PartialOutput::~PartialOutput() {
  if (kept_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Args _source_decoder_args(const std::string& source_path, bool preserve_alpha, Args& picture_chain) {
  if (preserve_alpha) return _alpha_decoder_args(source_path);
  FlattenAlpha flatten = _flatten_alpha_args(source_path);
  picture_chain.insert(picture_chain.begin(), flatten.filters.begin(), flatten.filters.end());
  return std::move(flatten.decoder_args);
}

std::string _segment_path(const std::string& temp_dir, int index, bool preserve_alpha) {
  const std::string name = "clip_" + std::to_string(index) + (preserve_alpha ? ".mov" : ".mp4");
  return (std::filesystem::path(temp_dir) / name).string();
}

std::vector<std::string> _clip_picture_filters(const timeline::Clip& clip, const std::string& temp_dir, int width,
                                               int height, bool preserve_alpha,
                                               const std::optional<std::string>& retime) {
  std::vector<std::string> chain = _frame_fit_filters(width, height, preserve_alpha);
  if (retime) {
    chain.push_back(*retime);
    // Retimed frames no longer arrive at the rate the stream declares. Left to the encoder's constant-rate
    // step, ffmpeg keeps the first frames and only then starts dropping (or repeating), so a sped-up segment
    // comes out two frames long with its picture two frames behind its sound. Choosing frames by their new
    // timestamps at the source's own rate keeps both the length and the sync to within a frame.
    chain.push_back("fps=source_fps");
  }
  for (std::string& text : _clip_video_effect_filters(clip, temp_dir)) chain.push_back(std::move(text));
  if (!pycompat::reads_as_false(clip.color_grade_curve)) {
    std::string grade;
    try {
      grade = _build_animated_color_grade_filter(clip.color_grade_curve);
    } catch (const std::invalid_argument& e) {
      throw RenderError(timeline::clip_owner(clip.id) +
                        " has a colour grade curve that cannot be applied: " + e.what() + ".");
    }
    if (!grade.empty()) chain.push_back(std::move(grade));
  }
  if (preserve_alpha) {
    for (std::string& text : _alpha_pad_filters(width, height)) chain.push_back(std::move(text));
  }
  return chain;
}

std::string _render_clip_to_temp(const timeline::Clip& clip, const std::string& source_path,
                                 const std::string& temp_dir, int index, bool has_audio, int width, int height,
                                 bool is_image, const Json& fps, bool preserve_alpha) {
  const Json duration = clip.source_duration_s();
  if (!(duration.get<double>() > 0)) {
    throw RenderError(timeline::clip_owner(clip.id) + " has a non-positive source duration (" + _arg_number(duration) +
                      ") \u2014 nothing to render");
  }
  if (is_image) {
    // A still ignores speed, speed curve and in point, and never carries audio.
    return render_still(clip, source_path, temp_dir, index, width, height, fps, preserve_alpha, duration);
  }
  if (!pycompat::reads_as_false(clip.speed_curve)) {
    return _render_ramped_clip_to_temp(clip, source_path, temp_dir, index, has_audio, width, height, preserve_alpha);
  }
  return render_video(clip, source_path, temp_dir, index, has_audio, width, height, preserve_alpha, duration);
}

}  // namespace kovtan::timeline_render
