#include "render/clip_encode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/errors.h"
#include "common/job_abort.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/frame_pick.h"
#include "media_tools/picture_conform.h"
#include "media_tools/video_info.h"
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
    throw RenderError(timeline::clip_owner(clip.id) + " has speed " + json_text::quoted_value_text(clip.speed) +
                      ", which cannot be played; give the clip a speed above 0.");
  }
  if (speed == 1.0) return std::nullopt;
  // Every source frame is kept at its retimed time (the encode passes frame times through), so the join picks
  // among all of them by the frame rule with the reach of this speed; a choice made here at the source's rate
  // would come first and show a later frame than the rule at speeds above one. The microsecond time base keeps
  // the retimed times closer than the rule's tie allowance.
  return "settb=AVTB,setpts=" + pycompat::py_float_str(1.0 / speed) + "*PTS";
}

// Whether the probe (shared with every other reader of the file; called after a successful probe of it, so
// this is a cache lookup) finds an animated image format: a GIF or an animated PNG.
bool probes_as_animation(const std::string& source_path) {
  const ToolResult probe = tools::get_video_info(source_path);
  if (!probe.success() || !probe.contains("info") || !probe.at("info").is_object()) return false;
  const Json codec = probe.at("info").value("video_codec", Json());
  return codec == "gif" || codec == "apng";
}

// Runs an image clip's encode into `output`; nothing of a failed run is left there.
std::string run_image_encode(const timeline::Clip& clip, const Args& cmd, const std::string& output) {
  PartialOutput written(output);
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) {
    throw RenderError("Failed rendering image clip " + json_text::quoted_value_text(clip.id) + ": " +
                      result.error().value_or(""));
  }
  written.keep();
  return output;
}

std::string render_still(const timeline::Clip& clip, const std::string& source_path, const std::string& temp_dir,
                         int index, int width, int height, const Json& fps, bool preserve_alpha, const Json& duration) {
  const std::string output = _segment_path(temp_dir, index, preserve_alpha);
  Args chain = _clip_picture_filters(clip, temp_dir, width, height, preserve_alpha, std::nullopt);
  // An opaque segment shows black where the image is transparent, as it does for a WebM with alpha.
  const std::optional<tools::PictureTags> picture = tools::probed_picture_tags(source_path);
  const std::optional<std::string> pixel_format = picture ? std::optional(picture->pix_fmt) : std::nullopt;
  if (!preserve_alpha) {
    const Args flatten = _flatten_still_alpha_filters(pixel_format);
    chain.insert(chain.begin(), flatten.begin(), flatten.end());
  }
  // An image is one picture repeated ("-loop 1"). The readers of GIFs and animated PNGs take no such option:
  // they play the file's animation and loop it as the file says; one that stops looping holds its last
  // frame to the end.
  Args repeat{"-loop", "1"};
  if (pixel_format && probes_as_animation(source_path)) {
    repeat = {"-ignore_loop", "0"};
    chain.insert(chain.begin(), "tpad=stop_mode=clone:stop=-1");
  }
  _conform_picture_chain(picture, preserve_alpha, chain);
  // "-t" after the input limits the output: the still repeats at `fps` for the clip's duration.
  Args cmd{"ffmpeg",   "-y",
           repeat[0],  repeat[1],
           "-i",       source_path,
           "-t",       _arg_number(duration),
           "-r",       _arg_number(fps),
           "-pix_fmt", preserve_alpha ? "argb" : "yuv420p",
           "-vf",      join(chain, ",")};
  if (preserve_alpha) {
    append(cmd, {"-c:v", "qtrle", "-threads", "0", "-an", output});
  } else {
    append(cmd, {"-c:v", "libx264", "-preset", "veryfast", "-threads", "0", "-an"});
    append(cmd, tools::bt709_tag_args());
    cmd.push_back(output);
  }
  return run_image_encode(clip, cmd, output);
}

// The frame's transparent border of a still, cut back to an even margin on each side: the picture keeps its
// place and its pixels' pairing with the 4:2:0 grid when a compositor centres it where it centred the whole
// frame. For a margin m = (W - iw) / 2 the cut keeps 2 * floor(m / 2) columns less on each side.
std::string even_margin_pad(int width, int height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return "pad=w=" + w + "-4*floor((" + w + "-iw)/4):h=" + h + "-4*floor((" + h +
         "-ih)/4):x=(ow-iw)/2:y=(oh-ih)/2:color=black@0";
}

// A clip whose whole range lies past its source's end fills its slot with the source's last frame, in
// silence; the render goes on, and the log says which clip it was.
void warn_past_source_end(const timeline::Clip& clip, const tools::SourceWindow& window) {
  if (!window.past_end_of_s) return;
  log::get("timeline_render")
      ->warn("{} starts at {} s of its source, which ends at {} s: its slot holds the source's last frame, in "
             "silence",
             timeline::clip_owner(clip.id), _arg_number(clip.in_point_s), pycompat::py_float_str(*window.past_end_of_s));
}

// A constant-speed video clip's encode, split where a run of several clips joins them: what goes before and
// including its source's "-i", and what goes from there to its output file.
struct VideoClipArgs {
  Args input;
  Args output;
  std::string path;
};

VideoClipArgs video_clip_args(const timeline::Clip& clip, const std::string& source_path, const std::string& temp_dir,
                              int index, bool has_audio, int width, int height, bool preserve_alpha,
                              const Json& duration) {
  const std::optional<std::string> retime = constant_speed_filter(clip);
  VideoClipArgs args;
  args.path = _segment_path(temp_dir, index, preserve_alpha);
  const std::string in_point = _arg_number(clip.in_point_s);
  const std::string span = _arg_number(duration);

  // The picture chain first, so a refused effect or LUT fails before the alpha probe starts a child.
  Args chain = _clip_picture_filters(clip, temp_dir, width, height, preserve_alpha, retime);
  const Args decoder = _source_decoder_args(source_path, preserve_alpha, chain);
  const tools::SourceWindow window = tools::source_window(
      source_path, timeline::real_of(clip.in_point_s, clip.id, "in_point_s"), duration.get<double>());
  if (std::optional<std::string> held = _window_picture_filter(window)) chain.insert(chain.begin(), *held);
  warn_past_source_end(clip, window);

  Args audio_filters;
  if (has_audio) {
    // include_speed: the tempo change keeps the audio as long as the retimed picture.
    audio_filters = _clip_audio_filters(clip, "c" + std::to_string(index),
                                        Args{"-ss", in_point, "-t", span, "-i", source_path}, true);
    // The sound on the source's clock first: it counts from the in point, with silence where the source has
    // none, before any effect or tempo change works on it.
    audio_filters.insert(audio_filters.begin(), _source_clock_audio_filter(window));
    // Silence to the played length last, so the segment has its audio stream even where the source's sound
    // stops before the range begins: the join is told the segment carries sound and maps it.
    const double played_s = duration.get<double>() / timeline::real_of(clip.speed, clip.id, "speed");
    audio_filters.push_back(_silence_to_length(played_s));
  }

  // "-ss" and "-t" before "-i": only the clip's range of the source is read, from the frame on screen at the
  // in point on.
  args.input = _window_input_args(window, in_point, span);
  append(args.input, decoder);
  append(args.input, {"-i", source_path});
  if (preserve_alpha) append(args.output, {"-pix_fmt", "argb"});
  append(args.output, {"-vf", join(chain, ",")});
  if (has_audio && !audio_filters.empty()) append(args.output, {"-af", join(audio_filters, ",")});
  append(args.output, {"-c:v", preserve_alpha ? "qtrle" : "libx264"});
  if (!preserve_alpha) append(args.output, {"-preset", "veryfast"});
  append(args.output, has_audio ? Args{"-threads", "0", "-c:a", "aac"} : Args{"-threads", "0", "-an"});
  append(args.output, _exact_frame_times_args());
  if (!preserve_alpha) append(args.output, tools::bt709_tag_args());
  args.output.push_back(args.path);
  return args;
}

std::string render_video(const timeline::Clip& clip, const std::string& source_path, const std::string& temp_dir,
                         int index, bool has_audio, int width, int height, bool preserve_alpha, const Json& duration) {
  const VideoClipArgs args =
      video_clip_args(clip, source_path, temp_dir, index, has_audio, width, height, preserve_alpha, duration);
  Args cmd{"ffmpeg", "-y"};
  append(cmd, args.input);
  append(cmd, args.output);

  PartialOutput written(args.path);
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) {
    throw RenderError("Failed rendering clip " + json_text::quoted_value_text(clip.id) + ": " +
                      result.error().value_or(""));
  }
  written.keep();
  return args.path;
}

// The shared run's command: every clip's input (each decoder on one thread), then every clip's output with
// its streams mapped.
Args shared_run_command(const std::vector<SharedRunClip>& clips, const std::vector<VideoClipArgs>& parts) {
  Args cmd{"ffmpeg", "-y"};
  for (const VideoClipArgs& part : parts) {
    append(cmd, {"-threads", "1"});
    append(cmd, part.input);
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string input = std::to_string(k);
    append(cmd, {"-map", input + ":v:0"});
    if (clips[k].has_audio) append(cmd, {"-map", input + ":a:0"});
    append(cmd, parts[k].output);
  }
  return cmd;
}

}  // namespace

std::optional<std::string> _render_still_frame_to_temp(const timeline::Clip& clip, const std::string& source_path,
                                                       const std::string& temp_dir, int index, int width, int height,
                                                       bool preserve_alpha, SharedStills* shared) {
  if (!(clip.source_duration_s().get<double>() > 0)) return std::nullopt;
  Args chain = _clip_picture_filters(clip, temp_dir, width, height, preserve_alpha, std::nullopt);
  // Only a chain that is the same at every moment (the fit, and the transparent border when alpha is kept)
  // makes the same picture on every frame; effects and grades are left to the clip's own encode.
  Args fixed = _frame_fit_filters(width, height, preserve_alpha);
  if (preserve_alpha) append(fixed, _alpha_pad_filters(width, height));
  const std::optional<std::string> pixel_format = tools::probed_pixel_format(source_path);
  if (chain != fixed || !pixel_format || probes_as_animation(source_path)) return std::nullopt;
  if (preserve_alpha) {
    chain.back() = even_margin_pad(width, height);
  } else {
    const Args flatten = _flatten_still_alpha_filters(pixel_format);
    chain.insert(chain.begin(), flatten.begin(), flatten.end());
    // The opaque picture goes through the 4:2:0 planes an opaque segment is made of.
    chain.push_back("format=yuv420p");
  }
  const std::string output = (std::filesystem::path(temp_dir) / ("clip_" + std::to_string(index) + ".png")).string();
  const Args cmd{"ffmpeg", "-y", "-i", source_path, "-frames:v", "1", "-vf", join(chain, ","), "-pix_fmt",
                 preserve_alpha ? "rgba" : "rgb24", "-c:v", "png", "-an", output};
  if (shared) return shared->once(cmd, [&] { return run_image_encode(clip, cmd, output); });
  return run_image_encode(clip, cmd, output);
}

std::vector<std::string> _render_clips_in_one_run(const std::vector<SharedRunClip>& clips, const std::string& temp_dir,
                                                  int width, int height) {
  auto one_by_one = [&] {
    std::vector<std::string> paths;
    for (const SharedRunClip& c : clips) {
      paths.push_back(_render_clip_to_temp(*c.clip, c.source_path, temp_dir, c.index, c.has_audio, width, height));
    }
    return paths;
  };
  if (clips.size() < 2) return one_by_one();

  std::vector<VideoClipArgs> parts;
  try {
    for (const SharedRunClip& c : clips) {
      const Json duration = c.clip->source_duration_s();
      if (!(duration.get<double>() > 0)) return one_by_one();  // refused there, with its message
      parts.push_back(video_clip_args(*c.clip, c.source_path, temp_dir, c.index, c.has_audio, width, height, false,
                                      duration));
    }
  } catch (const std::exception&) {
    return one_by_one();  // the clip that cannot be encoded fails there, after the clips before it
  }

  std::vector<std::unique_ptr<PartialOutput>> written;
  for (const VideoClipArgs& part : parts) written.push_back(std::make_unique<PartialOutput>(part.path));
  const ToolResult result = tools::run_ffmpeg(shared_run_command(clips, parts));
  if (!result.success()) {
    written.clear();  // no segment of a failed run is kept
    if (job_abort::requested()) {
      throw RenderError("Failed rendering clip " + json_text::quoted_value_text(clips.front().clip->id) + ": " +
                        result.error().value_or(""));
    }
    return one_by_one();
  }
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    written[k]->keep();
    paths.push_back(parts[k].path);
  }
  return paths;
}

void _refuse_clip_shorter_than_a_frame(const timeline::Clip& clip, const Json& fps) {
  if (!fps.is_number() || !pycompat::reads_as_false(clip.speed_curve) || !clip.speed.is_number()) return;
  const double speed = clip.speed.get<double>();
  const double source_s = clip.source_duration_s().get<double>();
  if (speed == 1.0 || !(speed > 0) || !std::isfinite(speed) || !(source_s > 0)) return;
  const double frames = source_s / speed * fps.get<double>();
  if (frames >= 1.0) return;
  throw RenderError(
      timeline::clip_owner(clip.id) + " has speed " + json_text::quoted_value_text(clip.speed) + ", which plays its " +
      pycompat::py_float_str(source_s) + " s of source in less than one frame at " + json_text::quoted_value_text(fps) +
      " fps; give the clip a speed of at most " + pycompat::py_float_str(source_s * fps.get<double>()) + ".");
}

std::string _arg_number(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    // ffmpeg reads a time option without an exponent: 5e-05 and 1e+16 are written out in full.
    const double x = value.get<double>();
    const std::string shortest = pycompat::py_float_str(x);
    if (shortest.find('e') == std::string::npos || !std::isfinite(x)) return shortest;
    return pycompat::fixed(x, std::abs(x) < 1.0 ? 9 : 0);
  }
  throw std::invalid_argument("not a number: " + json_text::quoted_value_text(value));
}

std::string _six_decimals(double seconds) { return pycompat::fixed(seconds, 6); }

Args _window_input_args(const tools::SourceWindow& window, const std::string& in_point_text,
                        const std::string& span_text) {
  if (!window.moved) return {"-ss", in_point_text, "-t", span_text};
  Args args;
  if (window.seek_s > 0) append(args, {"-ss", frame_pick::seconds_expr(window.seek_s)});
  append(args, {"-t", frame_pick::seconds_expr(window.read_s)});
  return args;
}

std::optional<std::string> _window_picture_filter(const tools::SourceWindow& window) {
  if (!window.moved) return std::nullopt;
  std::string text;
  if (window.trim_from_s) text = "trim=start=" + frame_pick::seconds_expr(*window.trim_from_s) + ",";
  // Only the frame on screen at the in point can start before it; it is held from the in point.
  return text + "setpts='max(0,PTS-" + frame_pick::seconds_expr(window.offset_s) + "/TB)'";
}

std::string _source_clock_audio_filter(const tools::SourceWindow& window) {
  std::string text;
  if (window.moved && window.trim_from_s) {
    text = "atrim=start=" + frame_pick::seconds_expr(*window.trim_from_s) + ",";
  }
  if (window.moved && window.offset_s != 0) {
    text += "asetpts=PTS-" + frame_pick::seconds_expr(window.offset_s) + "/TB,";
  }
  return text + _continuous_sound_filter();
}

std::string _continuous_sound_filter() {
  // Sound that starts late, or stops for a while, is filled with silence from time 0 and wherever its
  // timestamps jump by more than a hundredth of a second; sound before time 0 is dropped.
  return "aresample=async=1:min_hard_comp=0.01:first_pts=0";
}

std::string _silence_to_length(double seconds) { return "apad=whole_dur=" + _six_decimals(seconds); }

Args _exact_frame_times_args() { return {"-fps_mode", "passthrough", "-enc_time_base", "-1"}; }

PartialOutput::~PartialOutput() {
  if (kept_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Args _source_decoder_args(const std::string& source_path, bool preserve_alpha, Args& picture_chain) {
  if (preserve_alpha) {
    _conform_picture_chain(tools::probed_picture_tags(source_path), preserve_alpha, picture_chain);
    return _alpha_decoder_args(source_path);
  }
  FlattenAlpha flatten = _flatten_alpha_args(source_path);
  picture_chain.insert(picture_chain.begin(), flatten.filters.begin(), flatten.filters.end());
  _conform_picture_chain(tools::probed_picture_tags(source_path), preserve_alpha, picture_chain);
  return std::move(flatten.decoder_args);
}

namespace {

// Filters that change neither pixel format, range nor matrix: the fit into the frame and the retimes.
bool only_resizes_and_retimes(const Args& chain) {
  return std::all_of(chain.begin(), chain.end(), [](const std::string& f) {
    for (const char* kept : {"scale=w=", "pad=", "setsar=", "setpts=", "settb=", "fps="}) {
      if (f.starts_with(kept)) return true;
    }
    return false;
  });
}

}  // namespace

void _conform_picture_chain(const std::optional<tools::PictureTags>& tags, bool preserve_alpha,
                            Args& picture_chain) {
  const bool plain = tools::conformed_pictures_are_limited_yuv(tags) && only_resizes_and_retimes(picture_chain);
  if (!preserve_alpha && !plain) append(picture_chain, tools::bt709_encode_filters());
  if (!tags) return;
  const Args conform = tools::picture_conform_filters(*tags);
  picture_chain.insert(picture_chain.begin(), conform.begin(), conform.end());
}

std::string _segment_path(const std::string& temp_dir, int index, bool preserve_alpha) {
  const std::string name = "clip_" + std::to_string(index) + (preserve_alpha ? ".mov" : ".mp4");
  return (std::filesystem::path(temp_dir) / name).string();
}

std::vector<std::string> _clip_picture_filters(const timeline::Clip& clip, const std::string& temp_dir, int width,
                                               int height, bool preserve_alpha,
                                               const std::optional<std::string>& retime) {
  std::vector<std::string> chain = _frame_fit_filters(width, height, preserve_alpha);
  if (retime) chain.push_back(*retime);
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
    return _render_ramped_clip_to_temp(clip, source_path, temp_dir, index, has_audio, width, height, fps,
                                       preserve_alpha);
  }
  return render_video(clip, source_path, temp_dir, index, has_audio, width, height, preserve_alpha, duration);
}

}  // namespace kovtan::timeline_render
