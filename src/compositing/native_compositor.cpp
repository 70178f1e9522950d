#include "compositing/native_compositor.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "compositing/compositor_tables.h"
#include "compositing/frame_compositor.h"
#include "compositing/keyframe_expr.h"
#include "compositing/keyframes.h"
#include "compositing/layer_prerender.h"
#include "compositing/layer_timing.h"
#include "compositing/opacity_expr.h"
#include "media_tools/child_text.h"
#include "media_tools/picture_conform.h"
#include "media_tools/picture_length.h"
#include "media_tools/stderr_drain.h"
#include "media_tools/video_info.h"

namespace kovtan::compositing {

std::string video_scale_text(const Json& keyframes, const std::string& local_t, bool& per_frame) {
  std::vector<std::pair<double, Json>> distinct;
  for (const auto& kf : keyframes) {
    Json s = kf.contains("scale") ? kf.at("scale") : Json(1.0);
    const double r = pycompat::py_round(keyframe_number(kf, "scale", 1.0), 6);
    bool seen = false;
    for (const auto& d : distinct) seen = seen || d.first == r;
    if (!seen) distinct.emplace_back(r, s);
  }
  if (distinct.size() == 1) {
    per_frame = false;
    const Json& v = distinct[0].second;
    return v.is_number_integer() ? v.dump() : number_text(distinct[0].first);
  }
  per_frame = true;
  return _compile_keyframes_to_ffmpeg_expr(keyframes, "scale", 1.0, local_t);
}

bool still_is_frame_invariant(const Json& keyframes, double fps) {
  bool per_frame = false;
  video_scale_text(keyframes, "t", per_frame);
  if (per_frame || keyframes_turn(keyframes)) return false;
  const std::string opacity = _opacity_chain(keyframes, fps);
  return opacity == "null" || opacity.starts_with("colorchannelmixer=");
}

VideoLayerTiming video_layer_timing(double l_start, const std::string& rate, double grid_fps, double source_fps,
                                    long long base_frames) {
  const long long first = first_output_frame(l_start, grid_fps);
  const long long shown = std::max(0LL, base_frames - first);
  return {conform_filters(conform_lead_s(l_start, grid_fps, source_fps), rate) + ",trim=end_frame=" +
              std::to_string(shown),
          static_cast<double>(first) / grid_fps};
}

std::string video_layer_chain(long long li, double l_start, double l_end, const Json& keyframes, double fps,
                              long long src_w, long long src_h, const std::string& prev_label,
                              const VideoLayerTiming& timing) {
  const std::string start = number_text(l_start);
  const std::string local = "(t-" + start + ")";
  bool per_frame = false;
  const std::string scale = video_scale_text(keyframes, local, per_frame);
  const std::string x = _compile_keyframes_to_ffmpeg_expr(keyframes, "x", 0.0, local);
  const std::string y = _compile_keyframes_to_ffmpeg_expr(keyframes, "y", 0.0, local);
  std::string opacity = _opacity_chain(keyframes, fps);
  if (opacity.empty()) opacity = "null";
  const std::string n = std::to_string(li);
  const std::string fmt = "l" + n + "fmt", a = "l" + n + "a", placed = "l" + n + "p", rotated = "l" + n + "r",
                    scaled = "l" + n + "o", comp = "comp" + n;
  // The conformed frames' time base is one output frame, so the move to the first frame's time is rounded
  // to whole frames: setpts would truncate a quotient that comes out a hair below its whole number.
  return "[" + std::to_string(li + 1) + ":v]" + timing.conform + ",format=rgba[" + fmt + "];[" + fmt +
         "]setpts=PTS-STARTPTS," + opacity + "[" + a + "];[" + a + "]setpts=PTS-STARTPTS+round((" +
         number_text(timing.first_frame_s) + ")/TB)[" + placed + "];" +
         _fixed_canvas_rotate(placed, rotated, keyframes, local, src_w, src_h) + "[" + rotated + "]scale=w='iw*(" +
         scale + ")':h='ih*(" + scale + ")'" + (per_frame ? ":eval=frame" : "") + "[" + scaled + "];[" + prev_label +
         "][" + scaled + "]overlay=x='(W/2)+((" + x + "))*(W/2)-(w/2)':y='(H/2)+((" + y +
         "))*(H/2)-(h/2)':enable='" + enable_window(shown_frames(l_start, l_end, fps), fps) + "':eval=frame[" + comp +
         "]";
}

namespace {

struct FolderGuard {
  std::string path;
  ~FolderGuard() {
    if (!path.empty()) fsutil::remove_tree(path);
  }
};

// Writers run on detached threads that own their job, so none of them holds up the process.
void start_writer(const std::shared_ptr<LayerWriterJob>& job) {
  std::thread([job] {
    std::optional<std::string> error;
    try {
      job->writer->write(job->frames);
    } catch (const BrokenPipeError&) {
      // ffmpeg stopped reading (the base ended first, or it failed): not this writer's fault.
    } catch (const std::exception& e) {
      error = "Layer " + std::to_string(job->li) + " FIFO writer failed: " + e.what();
    }
    std::lock_guard<std::mutex> lock(job->mu);
    job->error = error;
    job->done = true;
    job->cv.notify_all();
  }).detach();
}

// The pipe writers of one run. However the call ends, every writer is released (one still waiting for
// ffmpeg to open its pipe gives up) and the started ones are waited for, so no writer of a failed attempt
// still holds a pipe when the frame-by-frame compositor takes over. A writer ends within moments of its
// release once ffmpeg has gone; the wait is bounded all the same.
class Writers {
 public:
  explicit Writers(std::vector<std::shared_ptr<LayerWriterJob>>& jobs) : jobs_(jobs) {}
  ~Writers() { finish(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  void start_all() {
    for (const auto& j : jobs_) {
      start_writer(j);
      ++started_;
    }
  }
  void finish() {
    for (const auto& j : jobs_) j->writer->release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < started_; ++i) {
      std::unique_lock<std::mutex> lock(jobs_[i]->mu);
      jobs_[i]->cv.wait_until(lock, deadline, [&] { return jobs_[i]->done; });
    }
    started_ = 0;
  }

 private:
  std::vector<std::shared_ptr<LayerWriterJob>>& jobs_;
  std::size_t started_ = 0;
};

long long file_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Waits for ffmpeg; kills it when its output has not grown for `stall_limit_s` clock seconds.
int wait_with_progress(process::Child& ff, const std::string& output_path, double stall_limit_s) {
  long long last_size = file_size(output_path);
  double last_progress = clock().monotonic_s();
  for (;;) {
    try {
      return ff.wait(0.25);
    } catch (const TimeoutError&) {
    }
    const long long size = file_size(output_path);
    const double now = clock().monotonic_s();
    if (size != last_size) {
      last_size = size;
      last_progress = now;
    } else if (now - last_progress > stall_limit_s) {
      ff.kill();
      ff.wait();
      throw TimeoutError("ffmpeg compositing made no progress for " + pycompat::format_g(stall_limit_s, 12) +
                         " seconds");
    }
  }
}

}  // namespace

std::optional<CompositeResult> _composite_layers_ffmpeg_native_impl(const std::string& input_path,
                                                                    const std::string& output_path,
                                                                    const Json& layers,
                                                                    const CompositeOptions& options) {
  auto base = _probe(input_path);
  if (!base || !base->width || *base->width == 0 || !base->height) {
    return composite_failure("Could not probe base video", kNativeOperation);
  }
  require_layer_list(layers);
  const long long W = *base->width, H = *base->height;
  const double fps = base->fps;
  // Video layers are put on the base's own frame grid: its exact rate, not the rounded one.
  const std::string grid_rate = base->rate ? base->rate->text() : number_text(fps);
  const double grid_fps = base->rate ? base->rate->value() : fps;
  std::optional<long long> base_frames;
  double base_duration = base->duration.value_or(0.0);
  if (!base->duration) {
    ToolResult r = tools::get_video_info(input_path);
    if (r.contains("info")) base_duration = r.at("info").value("duration", 0.0);
  }
  FolderGuard folder{fsutil::make_private_dir(fsutil::temp_dir(), "composite_ffmpeg_native_")};

  const std::optional<std::string> cue_wav = write_cue_audio(collect_cues(layers), base_duration, folder.path);
  std::vector<std::string> args = {"ffmpeg", "-y", "-loglevel", "error", "-i", input_path};
  std::vector<std::string> parts;
  std::vector<std::shared_ptr<LayerWriterJob>> jobs;
  std::string prev_label = "0:v";
  std::size_t budget_left = options.prerender_budget_bytes;
  const LayerDrawer& drawer = options.drawer_or_builtin();
  long long li = 0;
  for (const auto& layer : layers) {
    const std::string type = layer_type(layer);
    if (type == "audio_cue") continue;
    const double l_start = layer_number(layer, "start_time", 0.0);
    const double l_end = layer_number(layer, "end_time", base_duration);
    const Json keyframes = layer_keyframes(layer);
    if (type != "text" && type != "shape" && type != "video") {
      options.note("composite_layers_ffmpeg_native: layer type " + pycompat::py_repr(type) +
                   " not in (text, shape, video) — whole call fell back");
      return std::nullopt;
    }
    // A layer shorter than a frame shows on the frame its start falls in, before the start itself, where
    // its stream has no frame yet.
    if (shown_frames(l_start, l_end, fps).first < first_output_frame(l_start, fps)) {
      options.note("composite_layers_ffmpeg_native: layer " + std::to_string(li) +
                   " is shorter than a frame — whole call fell back");
      return std::nullopt;
    }
    if (type == "video") {
      auto it = layer.find("source");
      if (it == layer.end() || !it->is_string()) throw std::invalid_argument("a video layer needs a 'source' path");
      const std::string source = it->get<std::string>();
      const double in_point = layer_number(layer, "in_point_s", 0.0);
      const std::string window = number_text(std::max(0.05, l_end - l_start));
      auto info = _probe(source);
      if (info && info->is_image && still_is_frame_invariant(keyframes, fps)) {
        // One frame through the layer's filters, once: the overlay keeps showing the last frame of an input
        // that has ended, and its window decides the frames it shows on, so every frame costs only the blend
        // of the picture's own pixels, never its decoding, conversion or scaling.
        args.insert(args.end(), {"-framerate", grid_rate, "-threads", "1", "-i", source});
      } else if (info && info->is_image) {
        // A picture that fades, turns or changes its size is repeated at the base's rate for the window, on
        // one decoder thread, so that its filters see each frame's time.
        args.insert(args.end(), {"-loop", "1", "-framerate", grid_rate, "-t", window, "-threads", "1", "-i", source});
      } else {
        const std::vector<std::string> own_times = own_frame_times_args();
        args.insert(args.end(), own_times.begin(), own_times.end());
        args.insert(args.end(), {"-ss", number_text(in_point), "-t", window, "-i", source});
      }
      long long sw = W, sh = H;
      if (info && info->width && *info->width != 0) sw = *info->width;
      if (info && info->height && *info->height != 0) sh = *info->height;
      if (!base_frames) {
        base_frames = base_frame_count(tools::picture_duration_s(input_path).value_or(base_duration), grid_fps);
      }
      const double source_fps = layer_frame_rate(source, in_point, info && info->rate ? info->rate->value() : 0.0);
      VideoLayerTiming timing = video_layer_timing(l_start, grid_rate, grid_fps, source_fps, *base_frames);
      // Fields are woven back and colours brought to BT.709 SDR before any frame is chosen or resized.
      timing.conform = tools::with_picture_conform(source, timing.conform);
      parts.push_back(video_layer_chain(li, l_start, l_end, keyframes, fps, sw, sh, prev_label, timing));
    } else {
      PrerenderedLayer pre;
      try {
        pre = prerender_layer(li, layer, type, l_start, l_end, keyframes, static_cast<int>(W), static_cast<int>(H), fps,
                              folder.path, prev_label, drawer, budget_left, base_duration);
      } catch (const PrerenderBudgetExceeded&) {
        options.note("composite_layers_ffmpeg_native: pre-rendered frames over the memory budget — whole call fell "
                     "back");
        return std::nullopt;
      }
      args.insert(args.end(), pre.input_args.begin(), pre.input_args.end());
      parts.push_back(pre.chain_part);
      jobs.push_back(pre.job);
    }
    prev_label = "comp" + std::to_string(li);
    ++li;
  }
  if (parts.empty()) {
    options.note("composite_layers_ffmpeg_native: no overlay_chain_parts built (all layers were audio_cue?) — fell back");
    return std::nullopt;
  }
  // RGBA layers overlaid on the BT.709 base are converted to its matrix and range.
  std::string graph = tools::bt709_graph_head();
  for (std::size_t k = 0; k < parts.size(); ++k) graph += (k == 0 ? "" : ";") + parts[k];
  const std::string video_out = "[" + prev_label + "]";
  if (!cue_wav) {
    args.insert(args.end(), {"-filter_complex", graph, "-map", video_out, "-map", "0:a?"});
  } else {
    const std::string cue_label = std::to_string(li + 1) + ":a";
    if (base_has_audio(input_path)) {
      args.insert(args.end(),
                  {"-i", *cue_wav, "-filter_complex",
                   graph + ";" + cue_mix_statement("0:a", cue_label, tools::picture_duration_s(input_path)), "-map",
                   video_out, "-map", "[aout]"});
    } else {
      args.insert(args.end(), {"-i", *cue_wav, "-filter_complex", graph + ";" + cue_alone_statement(cue_label), "-map",
                               video_out, "-map", "[aout]"});
    }
  }
  args.insert(args.end(), {"-c:v", "libx264", "-crf", "18", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  const std::vector<std::string> tags = tools::bt709_tag_args();
  args.insert(args.end(), tags.begin(), tags.end());
  args.insert(args.end(), {"-c:a", "aac", "-shortest", output_path});

  process::ignore_sigpipe();
  Writers writers(jobs);
  writers.start_all();
  process::LaunchOptions lo;
  lo.in = process::Stdio::Null;
  lo.out = process::Stdio::Null;
  lo.err = process::Stdio::Pipe;
  std::shared_ptr<process::Child> ff = process::launch(args, lo);
  tools::StderrDrain drain(ff);
  const int rc = wait_with_progress(*ff, output_path, options.stall_limit_s);
  // Pipes ffmpeg never opened (it failed early) would hold their writers forever.
  writers.finish();
  drain.wait_for(5.0);
  const std::string err = drain.text();
  std::error_code ec;
  if (rc != 0 || !std::filesystem::exists(output_path, ec)) {
    options.note("composite_layers_ffmpeg_native: ffmpeg encode failed (returncode=" + std::to_string(rc) +
                 "): " + pycompat::last_code_points(err, 500));
    return composite_failure("Encode failed: " + tools::child_failure_text(rc, err, output_path), kNativeOperation);
  }
  std::string writer_errors;
  for (const auto& j : jobs) {
    std::lock_guard<std::mutex> lock(j->mu);
    if (j->error) writer_errors += (writer_errors.empty() ? "" : "; ") + *j->error;
  }
  if (!writer_errors.empty()) {
    options.note("composite_layers_ffmpeg_native: writer thread error(s): " + writer_errors);
    return composite_failure(writer_errors, kNativeOperation);
  }
  options.note("composite_layers_ffmpeg_native: fast path succeeded, " + std::to_string(layers.size()) + " layer(s)");
  return composite_success(kNativeOperation, output_path, layers.size());
}

}  // namespace kovtan::compositing
