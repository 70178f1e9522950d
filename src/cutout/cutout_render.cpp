#include "cutout/cutout_render.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <opencv2/imgproc.hpp>
#include <unicode/utf8.h>

#include "common/errors.h"
#include "common/frame_feed.h"
#include "common/json.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "common/tool_result.h"
#include "media_tools/frame_pick.h"
#include "media_tools/picture_conform.h"
#include "media_tools/stderr_drain.h"
#include "media_tools/video_info.h"

namespace kovtan::cutout {

namespace {

constexpr std::size_t kTailChars = 1500;
constexpr double kDecoderExitS = 30;
constexpr double kEncoderExitS = 120;
constexpr double kDrainWaitS = 5;
// The user's words for what went wrong; ffmpeg's own text goes to the log.
constexpr const char* kCantRead = "Couldn't read this video";
constexpr const char* kNoVideo = "This file has no video";
constexpr const char* kCantWrite = "Couldn't write the cutout";

std::string number_text(double x) { return pycompat::py_float_str(x); }

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Reads up to `size` bytes, waiting until they have all come or the stream has ended; returns the count.
std::size_t read_full(int fd, unsigned char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw Error(std::string("reading frames from the decoder failed: ") + std::strerror(errno));
    }
  }
  return got;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The mask (0.0 / 1.0 floats) as alpha bytes of `rgba` (the same size): the value x 255, fraction dropped.
void put_alpha(cv::Mat rgba, const cv::Mat& mask) {
  for (int r = 0; r < rgba.rows; ++r) {
    unsigned char* px = rgba.ptr<unsigned char>(r);
    const float* a = mask.ptr<float>(r);
    for (int c = 0; c < rgba.cols; ++c) px[4 * c + 3] = static_cast<unsigned char>(a[c] * 255.0f);
  }
}

// Alpha 0 everywhere but inside `keep`, which the mask writes next.
void clear_alpha(cv::Mat rgba, const cv::Rect& keep = cv::Rect()) {
  for (int r = 0; r < rgba.rows; ++r) {
    unsigned char* px = rgba.ptr<unsigned char>(r);
    const bool kept_row = r >= keep.y && r < keep.y + keep.height;
    for (int c = 0; c < rgba.cols; ++c) {
      if (kept_row && c == keep.x) c += keep.width;
      if (c < rgba.cols) px[4 * c + 3] = 0;
    }
  }
}

// Writes one frame's alpha in place: the person mask of the crop (zero elsewhere), or of the whole frame
// (zero without a mask). Only the part that is segmented is turned into a BGR copy.
void cut_out(PersonSegmenter& segmenter, cv::Mat& frame_rgba, cv::Mat& bgr, const std::optional<Crop>& crop) {
  const cv::Rect rect = crop ? cv::Rect(crop->cx0, crop->cy0, crop->cx1 - crop->cx0, crop->cy1 - crop->cy0)
                             : cv::Rect(0, 0, frame_rgba.cols, frame_rgba.rows);
  cv::cvtColor(frame_rgba(rect), bgr, cv::COLOR_RGBA2BGR);
  const std::optional<cv::Mat> mask = segmenter.segment(bgr);
  if (!mask) {
    clear_alpha(frame_rgba);
    return;
  }
  if (mask->size() != rect.size() || mask->type() != CV_32F) {
    throw Error("the person segmenter's mask does not match the image it was given");
  }
  if (crop) clear_alpha(frame_rgba, rect);
  put_alpha(frame_rgba(rect), *mask);
}

// Ends the loop's side of both pipes: the feed's thread first (it returns once the write under way is
// taken or fails), then the decoder's output and the encoder's input, as the children expect.
void close_pipes(process::Child& decoder, process::Child& encoder, FrameFeed& feed) {
  feed.stop();
  decoder.close_stdout();
  encoder.close_stdin();
}

// The range's frames the decoder must deliver: those within the source's video when its length is known.
long long frames_expected(const std::string& source_path, double in_point_s, double fps, long long total_frames) {
  const std::optional<double> video_s = _video_seconds(source_path);
  if (!video_s) return total_frames;
  return std::min(total_frames, pycompat::py_round_int(std::max(0.0, *video_s - in_point_s) * fps));
}

}  // namespace

std::string _stderr_tail(std::string_view bytes) {
  // Decoded with each ill-formed sequence (not each byte of it) one U+FFFD.
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t n = static_cast<int32_t>(bytes.size());
  std::string text;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, n, c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    text.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return pycompat::last_code_points(text, kTailChars);
}

std::optional<Crop> _crop_for(const SeedBox& box, int width, int height) {
  const auto [x0, y0, x1, y1] = box;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const double half_w = std::max(x1 - x0, 40.0) * 1.75 / 2;
  const double half_h = std::max(y1 - y0, 40.0) * 1.75 / 2;
  Crop c;
  c.cx0 = static_cast<int>(std::max(0.0, std::trunc(cx - half_w)));
  c.cy0 = static_cast<int>(std::max(0.0, std::trunc(cy - half_h)));
  c.cx1 = static_cast<int>(std::min(static_cast<double>(width), std::trunc(cx + half_w)));
  c.cy1 = static_cast<int>(std::min(static_cast<double>(height), std::trunc(cy + half_h)));
  if (c.cx1 - c.cx0 >= 8 && c.cy1 - c.cy0 >= 8) return c;
  return std::nullopt;
}

long long _total_frames(double duration_s, double fps) {
  return std::max(1LL, pycompat::py_round_int(duration_s * fps));
}

namespace {

// A positive, finite number of seconds from a probe value (text or number); nullopt for anything else.
std::optional<double> seconds_of(const Json& value) {
  std::optional<double> x;
  if (value.is_number()) x = value.get<double>();
  if (value.is_string()) x = pycompat::to_float(value);
  if (x && std::isfinite(*x) && *x > 0) return x;
  return std::nullopt;
}

// "HH:MM:SS.fraction", the form of Matroska's per-stream DURATION tag.
std::optional<double> clock_seconds(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  double h = 0, m = 0, sec = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%lf:%lf:%lf%c", &h, &m, &sec, &tail) != 3) return std::nullopt;
  return seconds_of(Json(h * 3600 + m * 60 + sec));
}

}  // namespace

std::optional<double> _video_seconds(const std::string& source_path) {
  const process::RunResult r = process::run(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=duration,nb_frames,avg_frame_rate:stream_tags=DURATION:format=duration", "-of", "json", source_path},
      kDecoderExitS);
  if (r.returncode != 0) return std::nullopt;
  const Json doc = Json::parse(r.out, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const Json streams = doc.value("streams", Json::array());
  if (streams.is_array() && !streams.empty() && streams[0].is_object()) {
    const Json& s = streams[0];
    if (auto d = seconds_of(s.value("duration", Json()))) return d;
    const std::optional<double> frames = seconds_of(s.value("nb_frames", Json()));
    const std::string rate = s.value("avg_frame_rate", Json("")).is_string() ? s.value("avg_frame_rate", "") : "";
    const std::size_t slash = rate.find('/');
    if (frames && slash != std::string::npos) {
      const std::optional<double> num = seconds_of(Json(rate.substr(0, slash)));
      const std::optional<double> den = seconds_of(Json(rate.substr(slash + 1)));
      if (num && den) return seconds_of(Json(*frames * *den / *num));
    }
    const Json tags = s.value("tags", Json::object());
    if (tags.is_object()) {
      if (auto d = clock_seconds(tags.value("DURATION", Json()))) return d;
    }
  }
  const Json format = doc.value("format", Json::object());
  return format.is_object() ? seconds_of(format.value("duration", Json())) : std::nullopt;
}

namespace {

// Containers whose index puts an input seek on a key frame at or before the time asked. Others (MPEG-TS,
// program streams, raw elementary streams) are searched by bytes and may land after it, losing frames.
bool seeks_by_index(const std::string& format_name) {
  return format_name.find("mov") != std::string::npos || format_name.find("matroska") != std::string::npos;
}

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

PlanOrFailure _decode_plan(const std::string& source_path, double in_point_s, double out_point_s, double fps) {
  const ToolResult probed = tools::get_video_info(source_path);
  if (!probed.success()) return {std::nullopt, kCantRead};
  const tools::VideoInfo info = tools::VideoInfo::from_json(probed.at("info"));
  if (!info.width) return {std::nullopt, kNoVideo};
  DecodePlan plan;
  const std::optional<std::string> format = tools::probed_format_name(source_path);
  // Whole microseconds, rounded down: the seek never passes the in point, and the shift of the frames'
  // times that ffmpeg makes for it is known exactly.
  if (in_point_s > 0 && format && seeks_by_index(*format)) plan.seek_s = std::floor(in_point_s * 1e6) / 1e6;
  if (const std::optional<tools::PictureTags> tags = tools::probed_picture_tags(source_path)) {
    plan.conform = tools::picture_conform_text(*tags);
  }
  if (const std::optional<tools::FrameRate> rate = tools::probed_frame_rate(source_path)) {
    plan.source_frame_s = 1.0 / rate->value();
  }
  plan.frames = _total_frames(out_point_s - in_point_s, fps);
  return {plan, ""};
}

std::vector<std::string> _decoder_command(const std::string& source_path, double in_point_s, int width, int height,
                                          double fps, const DecodePlan& plan) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
  // Without an accurate seek every frame from the key frame on comes through with its own time, so the frame
  // on screen at the in point is there even when it started before it.
  if (plan.seek_s) args.insert(args.end(), {"-ss", fixed6(*plan.seek_s), "-noaccurate_seek"});
  // Frame times count from the seek (or the file's start); output frame 0 lies at the in point after that.
  const double grid_delay_s = in_point_s - plan.seek_s.value_or(0.0);
  std::string filters = plan.conform.empty() ? "" : plan.conform + ",";
  filters += frame_pick::pick_filters(frame_pick::reach_s(plan.source_frame_s, fps), number_text(fps), grid_delay_s);
  filters += ",scale=" + std::to_string(width) + ":" + std::to_string(height);
  args.insert(args.end(), {"-i", source_path, "-vf", filters, "-frames:v", std::to_string(plan.frames), "-f",
                           "rawvideo", "-pix_fmt", "rgba", "-"});
  return args;
}

std::vector<std::string> _encoder_command(int width, int height, double fps, const std::string& output_path) {
  return {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba",
          "-s", size_text(width, height), "-framerate", number_text(fps), "-i", "-",
          "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "30", "-speed", "4", output_path};
}

CutoutResult render_person_cutout(const std::string& source_path, double in_point_s, double out_point_s, int width,
                                  int height, double fps, const std::string& output_path,
                                  const std::optional<SeedBox>& seed_box_px,
                                  const std::function<void(double)>& on_progress, PersonSegmenter* segmenter,
                                  bool whole_range) {
  std::shared_ptr<PersonSegmenter> loaded;
  if (!segmenter) {
    loaded = load_person_segmenter();
    if (!loaded) return CutoutResult{false, "person segmentation model unavailable", 0};
    segmenter = loaded.get();
  }
  segmenter->reset();
  const PlanOrFailure planned = _decode_plan(source_path, in_point_s, out_point_s, fps);
  if (!planned.plan) return CutoutResult{false, "no frames decoded from source: " + planned.failure, 0};
  // An encoder that goes away must surface as a failed write, never end the process.
  process::ignore_sigpipe();
  const double duration = out_point_s - in_point_s;
  const long long total_frames = _total_frames(duration, fps);
  const std::size_t frame_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;

  process::LaunchOptions dec_opts{process::Stdio::Inherit, process::Stdio::Pipe, process::Stdio::Pipe, {}, {}};
  process::LaunchOptions enc_opts{process::Stdio::Pipe, process::Stdio::Null, process::Stdio::Pipe, {}, {}};
  std::unique_ptr<process::Child> decoder =
      process::launch(_decoder_command(source_path, in_point_s, width, height, fps, *planned.plan), dec_opts);
  std::unique_ptr<process::Child> encoder = process::launch(_encoder_command(width, height, fps, output_path), enc_opts);
  // The drains read duplicates of the pipes, so a child that must be killed is not kept alive by its drain.
  tools::StderrDrain decoder_err(*decoder);
  tools::StderrDrain encoder_err(*encoder);
  process::widen_pipe(decoder->stdout_fd(), frame_size);
  process::widen_pipe(encoder->stdin_fd(), frame_size);

  std::optional<Crop> crop;
  if (seed_box_px) crop = _crop_for(*seed_box_px, width, height);

  // Two stages: this thread reads a frame straight into a buffer of the feed and writes its alpha there;
  // the feed's thread writes finished frames to the encoder, so the encoder never waits for a frame that
  // is being segmented. At most two frames wait in between.
  FrameFeed feed(encoder->stdin_fd(), frame_size);
  long long frame_count = 0;
  bool encoder_gone = false;
  try {
    cv::Mat bgr;
    for (;;) {
      cv::Mat frame_rgba(height, width, CV_8UC4, feed.take());
      if (read_full(decoder->stdout_fd(), frame_rgba.data, frame_size) < frame_size) break;
      cut_out(*segmenter, frame_rgba, bgr, crop);
      if (!feed.hand_over()) {
        encoder_gone = true;
        break;
      }
      ++frame_count;
      if (on_progress) {
        on_progress(std::min(1.0, static_cast<double>(frame_count) / static_cast<double>(total_frames)));
      }
    }
    encoder_gone = encoder_gone || !feed.finish();
  } catch (const std::system_error& e) {
    close_pipes(*decoder, *encoder, feed);
    throw Error(std::string("writing frames to the encoder failed: ") + std::strerror(e.code().value()));
  } catch (...) {
    close_pipes(*decoder, *encoder, feed);
    throw;
  }
  close_pipes(*decoder, *encoder, feed);
  if (encoder_gone) throw Error(std::string("writing frames to the encoder failed: ") + std::strerror(EPIPE));

  const int decoder_status = decoder->wait(kDecoderExitS);
  const int encoder_status = encoder->wait(kEncoderExitS);
  decoder_err.wait_for(kDrainWaitS);
  encoder_err.wait_for(kDrainWaitS);
  // ffmpeg's words name paths of this computer: they go to the log, the user gets a sentence.
  const auto log_tail = [](const char* child, const tools::StderrDrain& drain) {
    const std::string said = _stderr_tail(drain.bytes());
    if (!said.empty()) std::fprintf(stderr, "kovtan-engine: cutout %s: %s\n", child, said.c_str());
    std::fflush(stderr);
  };

  if (encoder_status != 0 || !file_exists(output_path)) {
    log_tail("encoder", encoder_err);
    return CutoutResult{false, std::string("cutout encode failed: ") + kCantWrite, frame_count};
  }
  if (frame_count == 0) {
    log_tail("decoder", decoder_err);
    return CutoutResult{false, std::string("no frames decoded from source: ") + kCantRead, 0};
  }
  if (decoder_status != 0) {
    log_tail("decoder", decoder_err);
    return CutoutResult{false, std::string("cutout decode failed: ") + kCantRead, frame_count};
  }
  // A decoder may end early with status 0 (a truncated file): short of the frames that the source holds for
  // the range, the cutout is a failure too. One frame of slack covers rate conversion at the source's end.
  if (whole_range && frame_count + 1 < total_frames) {
    const long long expected = frames_expected(source_path, in_point_s, fps, total_frames);
    if (frame_count + 1 < expected) {
      log_tail("decoder", decoder_err);
      return CutoutResult{false,
                          "cutout decode failed: the source ended after " + std::to_string(frame_count) + " of " +
                              std::to_string(expected) + " frames",
                          frame_count};
    }
  }
  return CutoutResult{true, std::nullopt, frame_count};
}

}  // namespace kovtan::cutout
