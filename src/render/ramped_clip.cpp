#include "render/ramped_clip.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/picture_conform.h"
#include "media_tools/video_info.h"
#include "render/arg_text.h"
#include "render/clip_audio.h"
#include "render/clip_encode.h"
#include "render/fit_filters.h"
#include "render/speed_expr.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

[[noreturn]] void unplayable_curve(const timeline::Clip& clip, const std::string& why) {
  throw RenderError(timeline::clip_owner(clip.id) + " has a speed curve that cannot be played: " + why + ".");
}

// Refuses a curve that cannot be played. Every speed must be above 0: the timing divides by the last speed
// and takes logarithms of speed ratios, and a curve that stops or reverses has no timing ffmpeg could follow.
void check_curve(const timeline::Clip& clip, double duration_s) {
  try {
    _build_ramped_setpts_expression(clip.speed_curve, duration_s);
  } catch (const std::invalid_argument& e) {
    unplayable_curve(clip, e.what());
  }
  for (std::size_t i = 0; i < clip.speed_curve.size(); ++i) {
    const Json& speed = clip.speed_curve[i]["speed"];  // read and checked as a number by the builder
    if (!(speed.get<double>() > 0)) {
      unplayable_curve(clip, "point " + std::to_string(i + 1) + " has speed " + json_text::quoted_value_text(speed) +
                                 " (every point needs a speed above 0)");
    }
  }
}

// The curve's retiming at the output rate `fps`: each output frame gets the source frame the frame rule
// picks with the reach of the speed where it falls, so the join (or a compositor) that reads the segment at
// that rate shows every frame as it is. The source's own frame length comes from the probe that found the
// clip's picture; unknown, the reach follows the speed alone.
std::string curve_retime(const timeline::Clip& clip, const std::string& source_path, const Json& fps) {
  const std::optional<tools::FrameRate> rate = tools::probed_frame_rate(source_path);
  const double output_fps = fps.is_number() ? fps.get<double>() : 0.0;
  try {
    return _ramped_frame_pick_filters(clip.speed_curve, rate ? 1.0 / rate->value() : 0.0, output_fps,
                                      fps.is_number() ? _arg_number(fps) : "");
  } catch (const std::invalid_argument& e) {
    unplayable_curve(clip, e.what());
  }
}

std::string video_only_path(const std::string& temp_dir, int index, bool preserve_alpha) {
  const std::string name = "clip_" + std::to_string(index) + "_video_only." + (preserve_alpha ? "mov" : "mp4");
  return (std::filesystem::path(temp_dir) / name).string();
}

void encode_video(const timeline::Clip& clip, const std::string& source_path, const Json& duration, const Args& decoder,
                  Args chain, bool preserve_alpha, const std::string& output) {
  // From the frame on screen at the in point on, as a constant-speed clip reads its source.
  const tools::SourceWindow window = tools::source_window(
      source_path, timeline::real_of(clip.in_point_s, clip.id, "in_point_s"), duration.get<double>());
  if (std::optional<std::string> held = _window_picture_filter(window)) chain.insert(chain.begin(), *held);
  // No preset, threads or output rate: the encoder's defaults; the frames already lie on the output's grid.
  Args cmd{"ffmpeg", "-y"};
  append(cmd, _window_input_args(window, _arg_number(clip.in_point_s), _arg_number(duration)));
  append(cmd, decoder);
  append(cmd, {"-i", source_path});
  if (preserve_alpha) append(cmd, {"-pix_fmt", "argb"});
  append(cmd, {"-vf", join(chain, ","), "-c:v", preserve_alpha ? "qtrle" : "libx264", "-an"});
  if (!preserve_alpha) append(cmd, tools::bt709_tag_args());
  cmd.push_back(output);
  PartialOutput written(output);
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) {
    throw RenderError("Failed rendering ramped clip " + json_text::quoted_value_text(clip.id) + ": " +
                      result.error().value_or(""));
  }
  written.keep();
}

void mux_audio(const timeline::Clip& clip, const std::string& video_path, const std::string& audio_path,
               const Args& audio_fx, const std::string& output) {
  // The picture is copied as encoded; only the audio is encoded again, after its effects.
  Args cmd{"ffmpeg", "-y", "-i", video_path, "-i", audio_path, "-map", "0:v", "-map", "1:a", "-c:v", "copy"};
  if (!audio_fx.empty()) append(cmd, {"-af", join(audio_fx, ",")});
  append(cmd, {"-c:a", "aac", "-shortest", output});
  PartialOutput written(output);
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) {
    throw RenderError("Failed muxing ramped audio for clip " + json_text::quoted_value_text(clip.id) + ": " +
                      result.error().value_or(""));
  }
  written.keep();
}

}  // namespace

std::string _render_ramped_clip_to_temp(const timeline::Clip& clip, const std::string& source_path,
                                        const std::string& temp_dir, int index, bool has_audio, int width, int height,
                                        const Json& fps, bool preserve_alpha) {
  const std::string segment = _segment_path(temp_dir, index, preserve_alpha);
  const Json duration = clip.source_duration_s();

  // Everything that can refuse the clip happens before the first encode: the curve, effects, LUTs, grade.
  // The source's rate is the probe's answer from when the clip's picture was found.
  check_curve(clip, duration.get<double>());
  Args chain =
      _clip_picture_filters(clip, temp_dir, width, height, preserve_alpha, curve_retime(clip, source_path, fps));
  const Args decoder = _source_decoder_args(source_path, preserve_alpha, chain);

  const std::string video_path = has_audio ? video_only_path(temp_dir, index, preserve_alpha) : segment;
  encode_video(clip, source_path, duration, decoder, chain, preserve_alpha, video_path);
  if (!has_audio) return segment;

  // The ramped audio already follows the curve, so the effects run without a tempo change.
  const std::string audio_path = _render_ramped_speed_audio(clip, source_path, temp_dir, index);
  const Args audio_fx = _clip_audio_filters(clip, "c" + std::to_string(index), Args{"-i", audio_path}, false);
  mux_audio(clip, video_path, audio_path, audio_fx, segment);
  return segment;
}

}  // namespace kovtan::timeline_render
