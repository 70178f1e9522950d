#include "compositing/frame_compositor.h"


#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/frame_feed.h"
#include "common/fsutil.h"
#include "common/pool.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "compositing/compositor_tables.h"
#include "compositing/frame_stream.h"
#include "compositing/keyframes.h"
#include "compositing/layer_step.h"
#include "compositing/layer_timing.h"
#include "compositing/raster.h"
#include "media_tools/child_text.h"
#include "media_tools/picture_conform.h"
#include "media_tools/stderr_drain.h"
#include "media_tools/video_info.h"

namespace kovtan::compositing {

long long base_frame_count(double duration_s, double fps) {
  return std::max(1LL, pycompat::py_round_int(duration_s * fps));
}

bool static_eligible(const Json& layer, const std::string& type, const Json& keyframes) {
  std::set<double> scales;
  for (const auto& kf : keyframes) scales.insert(keyframe_number(kf, "scale", 1.0));
  if (scales.size() > 1) return false;
  if (type != "text") return true;
  for (const char* key : {"words", "animation_in", "animation_out"}) {
    auto it = layer.find(key);
    if (it != layer.end() && !pycompat::reads_as_false(*it)) return false;
  }
  return true;
}

std::vector<std::string> frame_encoder_args(const std::string& input_path, const std::string& output_path, int W,
                                            int H, double fps, const std::optional<std::string>& cue_wav,
                                            bool has_audio, double picture_s) {
  std::vector<std::string> a = {"ffmpeg",  "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                std::to_string(W) + "x" + std::to_string(H), "-framerate",
                                pycompat::py_float_str(fps), "-i", "-"};
  if (!cue_wav) {
    a.insert(a.end(), {"-i", input_path, "-map", "0:v", "-map", "1:a?"});
  } else if (!has_audio) {
    a.insert(a.end(), {"-i", *cue_wav, "-filter_complex", cue_alone_statement("1:a"), "-map", "0:v", "-map", "[aout]"});
  } else {
    a.insert(a.end(), {"-i", input_path, "-i", *cue_wav, "-filter_complex", cue_mix_statement("1:a", "2:a", picture_s),
                       "-map", "0:v", "-map", "[aout]"});
  }
  // The RGB frames are written with the BT.709 matrix in limited range, as the export is tagged.
  std::string to_yuv;
  for (const std::string& f : tools::bt709_encode_filters()) to_yuv += (to_yuv.empty() ? "" : ",") + f;
  a.insert(a.end(), {"-vf", to_yuv, "-c:v", "libx264", "-crf", "18", "-preset", "fast", "-pix_fmt", "yuv420p"});
  const std::vector<std::string> tags = tools::bt709_tag_args();
  a.insert(a.end(), tags.begin(), tags.end());
  a.insert(a.end(), {"-c:a", "aac", "-shortest", output_path});
  return a;
}

namespace {

// Everything a call opens, closed and removed however the call ends.
struct CallResources {
  std::string tmpdir;
  std::vector<std::unique_ptr<FrameStream>> streams;
  ~CallResources() {
    for (auto& s : streams) {
      try {
        s->close();
      } catch (...) {
      }
    }
    if (!tmpdir.empty()) fsutil::remove_tree(tmpdir);
  }
};

bool is_image_path(const std::string& source) {
  const std::string lower = pycompat::lower(source);
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp"}) {
    const std::string e = ext;
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// Decoders started side by side. A stream is ready once its decoder has delivered its first frame, which
// costs the decoder's whole start-up; started one after another, those start-ups would add up before the
// first output frame. Streams are handed to the call's resources in the order they were started; a stream
// whose start is abandoned (an earlier failure) is closed when its start has finished.
class StreamStarts {
 public:
  std::size_t start(std::function<std::unique_ptr<FrameStream>()> make) {
    starts_.push_back(std::async(std::launch::async, std::move(make)));
    return starts_.size() - 1;
  }
  // Waits for every start, in order; the first failure propagates once the later starts have ended.
  std::vector<FrameStream*> finish(CallResources& res) {
    std::vector<FrameStream*> streams;
    for (auto& s : starts_) {
      res.streams.push_back(s.get());
      streams.push_back(res.streams.back().get());
    }
    starts_.clear();
    return streams;
  }

 private:
  std::vector<std::future<std::unique_ptr<FrameStream>>> starts_;
};

// Still pictures decoding at once, at most.
constexpr std::ptrdiff_t kStillDecodersAtOnce = 4;

// Media probes running at once, at most. Each is a short ffprobe child that mostly waits on its start-up,
// so a list of many pictures is probed side by side instead of one start-up after another.
constexpr std::size_t kProbesAtOnce = 8;

std::string layer_source(const Json& layer) {
  auto it = layer.find("source");
  return it != layer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The probe of every media layer whose source exists, by layer index (nullopt for every other layer); a
// file that several layers show is probed once.
std::vector<std::optional<ProbeInfo>> probe_media_layers(const Json& layers) {
  std::vector<std::pair<std::size_t, std::size_t>> probed;  // layer index, probe
  std::map<std::string, std::size_t> probe_of;              // source -> probe
  std::vector<std::function<std::optional<ProbeInfo>()>> probes;
  for (std::size_t li = 0; li < layers.size(); ++li) {
    const std::string type = layer_type(layers[li]);
    if (type == "audio_cue" || type == "text" || type == "shape" || type == "react_scene") continue;
    const std::string source = layer_source(layers[li]);
    std::error_code ec;
    if (source.empty() || !std::filesystem::exists(source, ec)) continue;
    auto [it, fresh] = probe_of.try_emplace(source, probes.size());
    if (fresh) probes.push_back([source] { return _probe(source); });
    probed.emplace_back(li, it->second);
  }
  std::vector<std::optional<ProbeInfo>> by_layer(layers.size());
  const std::vector<std::optional<ProbeInfo>> results = pool::run_ordered(kProbesAtOnce, std::move(probes));
  for (const auto& [li, k] : probed) by_layer[li] = results[k];
  return by_layer;
}

struct Prepared {
  std::shared_ptr<std::counting_semaphore<>> still_gate =
      std::make_shared<std::counting_semaphore<>>(kStillDecodersAtOnce);
  std::vector<LayerSpec> specs;
  std::vector<std::pair<std::size_t, std::size_t>> media;  // spec index, stream start
  std::map<std::string, std::size_t> still_starts;          // a still's source -> its stream start
  std::vector<Json> cues;
  std::optional<CompositeResult> failure;
};

Prepared prepare_layers(const Json& layers, int W, int H, double fps, double base_duration, StreamStarts& starts) {
  Prepared p;
  p.cues = collect_cues(layers);
  const std::vector<std::optional<ProbeInfo>> probes = probe_media_layers(layers);
  for (size_t li = 0; li < layers.size(); ++li) {
    const Json& layer = layers[li];
    const std::string type = layer_type(layer);
    if (type == "audio_cue") continue;
    LayerSpec spec;
    spec.start_time = layer_number(layer, "start_time", 0.0);
    spec.end_time = layer_number(layer, "end_time", base_duration);
    spec.keyframes = layer_keyframes(layer);
    if (auto it = layer.find("mask"); it != layer.end()) {
      if (!it->is_string()) throw std::invalid_argument("a layer's 'mask' must be a text");
      spec.mask = it->get<std::string>();
    }
    spec.radius_px = static_cast<int>(layer_number(layer, "radius_px", 0));
    if (type == "text" || type == "shape") {
      spec.type = type;
      spec.raw = layer;
      spec.static_eligible = static_eligible(layer, type, spec.keyframes);
      p.specs.push_back(std::move(spec));
      continue;
    }
    if (type == "react_scene") {
      // The scene renderer is an outside component this build does not carry: loading it fails.
      throw RenderError("Scene layers are not supported by this build of the engine");
    }
    const std::string source = layer_source(layer);
    std::error_code ec;
    if (source.empty() || !std::filesystem::exists(source, ec)) {
      p.failure = composite_failure("Layer " + std::to_string(li) + ": source not found: " + source, kFrameOperation);
      return p;
    }
    const std::optional<ProbeInfo>& info = probes[li];
    const bool is_image = is_image_path(source) ? true : info ? info->is_image : type == "image";
    int sw = W, sh = H;
    if (info && info->width && *info->width != 0 && info->height) {
      sw = static_cast<int>(*info->width);
      sh = static_cast<int>(*info->height);
    }
    const double duration = std::max(0.05, spec.end_time - spec.start_time);
    const double in_point = layer_number(layer, "in_point_s", 0.0);
    // A video's frames are put on this call's grid, where the frame loop counts them from the layer's
    // first output frame; a still is the same picture on every frame.
    std::optional<double> lead;
    if (!is_image) {
      lead = conform_lead_s(spec.start_time, fps,
                            layer_frame_rate(source, in_point, info && info->rate ? info->rate->value() : 0.0));
    }
    // A still picture is decoded once: its decoder is closed after the first frame, which the stream then
    // repeats, so a still holds no child, pipe or descriptor while the frames are drawn. A few decode at a
    // time, so that a timeline of many pictures never opens their pipes all at once. Layers of one picture
    // file share its one decoded frame: a closed still's stream answers every index alike.
    const bool still = is_image && (!info || info->is_image);
    spec.still = still;
    spec.type = "media";
    spec.frame_count = base_frame_count(duration, fps);
    if (auto shared = p.still_starts.find(source); still && shared != p.still_starts.end()) {
      p.media.emplace_back(p.specs.size(), shared->second);
      p.specs.push_back(std::move(spec));
      continue;
    }
    p.media.emplace_back(p.specs.size(), starts.start([=, gate = p.still_gate] {
      if (!still) return _extract_frames_raw(source, fps, duration, sw, sh, is_image, in_point, lead);
      gate->acquire();
      struct Release {
        std::shared_ptr<std::counting_semaphore<>> gate;
        ~Release() { gate->release(); }
      } release{gate};
      auto stream = _extract_frames_raw(source, fps, duration, sw, sh, is_image, in_point, lead);
      stream->close();
      return stream;
    }));
    if (still) p.still_starts.emplace(source, p.media.back().second);
    p.specs.push_back(std::move(spec));
  }
  return p;
}

// Which layers show on each frame, in list order (earlier layers below later ones). A layer costs nothing on
// the frames it does not show on, and its cached bitmap is dropped once its last frame has passed, so a long
// list of short layers holds only the few that show at once.
class LayerSchedule {
 public:
  LayerSchedule(const std::vector<LayerSpec>& specs, double fps) {
    for (std::size_t si = 0; si < specs.size(); ++si) {
      const FrameSpan span = shown_frames(specs[si].start_time, specs[si].end_time, fps);
      if (!span.empty()) by_first_.push_back({span, si});
    }
    std::stable_sort(by_first_.begin(), by_first_.end(),
                     [](const Entry& a, const Entry& b) { return a.span.first < b.span.first; });
  }

  // The layers showing on frame `fi`, in list order (frames are asked for in increasing order).
  const std::vector<std::size_t>& showing(long long fi, StaticBitmapCache& cache) {
    for (; next_ < by_first_.size() && by_first_[next_].span.first <= fi; ++next_) {
      if (by_first_[next_].span.past > fi) active_[by_first_[next_].index] = by_first_[next_].span.past;
    }
    shown_.clear();
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->second <= fi) {
        cache.erase(it->first);
        it = active_.erase(it);
      } else {
        shown_.push_back(it->first);
        ++it;
      }
    }
    return shown_;
  }

 private:
  struct Entry {
    FrameSpan span;
    std::size_t index = 0;
  };
  std::vector<Entry> by_first_;
  std::size_t next_ = 0;
  std::map<std::size_t, long long> active_;  // layer index -> the frame it no longer shows on
  std::vector<std::size_t> shown_;
};

}  // namespace

CompositeResult composite_layers(const std::string& input_path, const std::string& output_path, const Json& layers,
                                 const CompositeOptions& options) {
  auto base = _probe(input_path);
  if (!base || !base->width || *base->width == 0 || !base->height) {
    return composite_failure("Could not probe base video", kFrameOperation);
  }
  const int W = static_cast<int>(*base->width), H = static_cast<int>(*base->height);
  const double fps = base->fps;
  double base_duration = 0.0;
  if (base->duration && *base->duration != 0.0) {
    base_duration = *base->duration;
  } else {
    ToolResult r = tools::get_video_info(input_path);
    base_duration = r.at("info").at("duration").get<double>();
  }
  if (layers.is_null() || (layers.is_array() && layers.empty())) {
    return composite_failure("No layers provided", kFrameOperation);
  }
  require_layer_list(layers);
  if (!(fps > 0)) throw std::invalid_argument("the base video has no frame rate");

  CallResources res;
  res.tmpdir = fsutil::make_private_dir(fsutil::temp_dir(), "composite_");
  if (options.timer) options.timer->start();
  const long long frame_count = base_frame_count(base_duration, fps);
  // The base's decoder and every layer's start together; what they report is still taken in the old
  // order: the base first, then the layers in list order.
  StreamStarts base_start, layer_starts;
  base_start.start([&] { return _extract_frames_raw(input_path, fps, base_duration, W, H, false); });
  Prepared prepared;
  std::exception_ptr preparing_failed;
  try {
    prepared = prepare_layers(layers, W, H, fps, base_duration, layer_starts);
  } catch (...) {
    preparing_failed = std::current_exception();
  }
  FrameStream& base_stream = *base_start.finish(res).front();
  cv::Mat first;
  try {
    first = base_stream[0];
  } catch (const std::out_of_range&) {
  }
  if (first.empty()) return composite_failure("Failed to extract base video frames", kFrameOperation);
  if (preparing_failed) std::rethrow_exception(preparing_failed);
  if (prepared.failure) return *prepared.failure;
  const std::vector<FrameStream*> layer_streams = layer_starts.finish(res);
  for (const auto& [spec, start] : prepared.media) {
    FrameStream* stream = layer_streams[start];
    prepared.specs[spec].frames = [stream](long long n) { return (*stream)[n]; };
  }
  const std::optional<std::string> cue_wav = write_cue_audio(prepared.cues, base_duration, res.tmpdir);
  if (options.timer) options.timer->record("composite_prepare_layers");

  const bool has_audio = cue_wav ? base_has_audio(input_path) : false;
  process::LaunchOptions lo;
  lo.in = process::Stdio::Pipe;
  lo.out = process::Stdio::Null;
  lo.err = process::Stdio::Pipe;
  process::ignore_sigpipe();
  std::shared_ptr<process::Child> encoder =
      process::launch(frame_encoder_args(input_path, output_path, W, H, fps, cue_wav, has_audio,
                                         static_cast<double>(frame_count) / fps),
                      lo);
  tools::StderrDrain drain(encoder);
  const std::size_t frame_bytes = static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * 3;
  process::widen_pipe(encoder->stdin_fd(), frame_bytes);
  // Frames are drawn straight into the buffers that the feed writes to the encoder from its own thread,
  // so the next frame is drawn while the encoder takes the last one.
  FrameFeed feed(encoder->stdin_fd(), frame_bytes);
  try {
    StaticBitmapCache cache;
    const LayerDrawer& drawer = options.drawer_or_builtin();
    LayerSchedule schedule(prepared.specs, fps);
    for (long long fi = 0; fi < frame_count; ++fi) {
      const double t = static_cast<double>(fi) / fps;
      cv::Mat rgb(H, W, CV_8UC3, feed.take());
      const cv::Mat base_frame = base_stream[fi];
      // An opaque base frame stays opaque under every layer, so it is drawn on in RGB, as it is sent. A base
      // with transparency is drawn on in RGBA and its colour taken afterwards.
      cv::Mat canvas = rgba_to_opaque_rgb(base_frame, rgb) ? rgb : base_frame.clone();
      for (std::size_t si : schedule.showing(fi, cache)) {
        render_layer_frame(canvas, prepared.specs[si], si, t, W, H, fps, cache, drawer);
      }
      if (canvas.data != rgb.data) cv::cvtColor(canvas, rgb, cv::COLOR_RGBA2RGB);
      // An encoder that died mid-stream is reported below with its own error text.
      if (!feed.hand_over()) break;
    }
    feed.finish();
  } catch (...) {
    // The encoder goes first, so that a write under way on the feed's thread returns.
    encoder->kill();
    feed.stop();
    encoder->close_stdin();
    encoder->wait();
    throw;
  }
  encoder->close_stdin();
  int rc;
  try {
    rc = encoder->wait(options.encoder_wait_s);
  } catch (const TimeoutError&) {
    encoder->kill();
    encoder->wait();
    throw;
  }
  drain.wait_for(5.0);
  if (options.timer) options.timer->record("composite_frame_loop");
  std::error_code ec;
  if (rc != 0 || !std::filesystem::exists(output_path, ec)) {
    return composite_failure("Encode failed: " + tools::child_failure_text(rc, drain.tail(4000), output_path),
                             kFrameOperation);
  }
  return composite_success(kFrameOperation, output_path, layers.size());
}

}  // namespace kovtan::compositing
