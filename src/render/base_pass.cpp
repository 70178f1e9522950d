#include "render/base_pass.h"

#include "render/audio_mix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "common/errors.h"
#include "common/fsutil.h"
#include "common/log.h"
#include "common/pool.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/video_info.h"
#include "render/asset_kind.h"
#include "render/clip_encode.h"
#include "render/clip_sources.h"
#include "render/render_cache.h"
#include "render/track_join.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

// Clip encodes at once when the render command has not said otherwise.
constexpr long long kDefaultClipWorkers = 8;

constexpr const char* kWorkersVariable = "KOVTAN_RENDER_PARALLEL_CLIPS";

// The pass's private folder, removed with everything in it when the pass ends, normally or by an error.
class TempFolder {
 public:
  TempFolder() : path_(fsutil::make_private_dir(fsutil::temp_dir(), "zq_timeline_render_")) {}
  ~TempFolder() { fsutil::remove_tree(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// The caller's value unless it is absent or 0, else the timeline's; the number kind stays as it came.
Json settle(const Json& given, const Json& timeline_value) {
  return pycompat::reads_as_false(given) ? timeline_value : given;
}

// A render dimension as whole pixels for the encoder; a real such as 1920.0 is accepted.
int pixels(const Json& value, const char* what) {
  std::optional<long long> n = value.is_number() ? pycompat::to_int(value) : std::nullopt;
  if (!n || *n <= 0 || *n > 1'000'000) {
    throw RenderError(std::string("The render ") + what + " " + timeline::quoted(value) +
                      " is not a usable number of pixels.");
  }
  return static_cast<int>(*n);
}

// The lowest visible video or overlay track that has clips; among equal indexes the first in timeline
// order. Null when there is none.
const timeline::Track* base_track(const timeline::Timeline& tl) {
  const timeline::Track* best = nullptr;
  for (const timeline::Track& track : tl.tracks) {
    if (track.kind != "video" && track.kind != "overlay") continue;
    if (track.clips.empty() || !pycompat::reads_as_false(track.hidden)) continue;
    if (best == nullptr || track.index < best->index) best = &track;
  }
  return best;
}

// The track's clips by timeline start; clips starting together keep the track's order.
std::vector<timeline::Clip> ordered_clips(const timeline::Track& track) {
  std::vector<timeline::Clip> clips = track.clips;
  std::stable_sort(clips.begin(), clips.end(), [](const timeline::Clip& a, const timeline::Clip& b) {
    return a.timeline_start_s < b.timeline_start_s;
  });
  return clips;
}

// Logs the exception being handled after `message`, with its type, on the render logger.
void log_current_exception(const std::string& message) {
  std::string detail = "unknown failure";
  try {
    throw;
  } catch (const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                std::free);
    detail = std::string(status == 0 && name ? name.get() : typeid(e).name()) + ": " + e.what();
  } catch (...) {
  }
  log::get("timeline_render")->error("{}\n{}", message, detail);
}

// The probe's answer: the source has an audio stream. A failed probe counts as none.
bool probe_has_audio(const std::string& source_ref) {
  ToolResult probe = tools::get_video_info(source_ref);
  if (!probe.success() || !probe.contains("info")) return false;
  const Json& info = probe.at("info");
  return info.is_object() && info.value("has_audio", Json(false)) == true;
}

// Copies `src` over `dst` with its permission bits and access and modification times. The copy is made
// under a fresh name beside `dst` and renamed onto it, so a failed copy leaves `dst` as it was.
void copy_with_times(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot read the finished render", src, std::error_code(errno, std::generic_category()));
  }
  const std::string tmp = tools::fresh_temp_beside(dst);
  try {
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, static_cast<fs::perms>(st.st_mode & 07777));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0) {
      throw fs::filesystem_error("cannot set the render's file times", tmp,
                                 std::error_code(errno, std::generic_category()));
    }
    fs::rename(tmp, dst);
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
}

BaseClipEncoder real_encoder() {
  return [](const timeline::Clip& clip, const std::string& source_ref, const std::string& temp_dir, int index,
            bool has_audio, int width, int height, bool is_image, const Json& fps) {
    return _render_clip_to_temp(clip, source_ref, temp_dir, index, has_audio, width, height, is_image, fps);
  };
}

// The real join, told which segments carry sound: the pass wrote them and knows, so none is probed again.
TrackJoiner real_joiner(const std::vector<char>& segment_has_audio) {
  return [&segment_has_audio](const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                              const std::string& temp_dir, const std::string& output_path, const Json& fps) {
    const std::vector<bool> flags(segment_has_audio.begin(), segment_has_audio.end());
    _concat_with_transitions(clip_paths, clips, temp_dir, output_path, fps, 0.0, &flags);
  };
}

}  // namespace

std::size_t _parallel_clip_workers(std::size_t clip_count) {
  const char* raw = std::getenv(kWorkersVariable);
  long long workers = kDefaultClipWorkers;
  if (raw != nullptr && *raw != '\0') {
    std::optional<long long> parsed = pycompat::to_int(Json(std::string(raw)));
    if (!parsed) {
      throw std::invalid_argument("invalid literal for int() with base 10: " + pycompat::py_repr(raw));
    }
    workers = *parsed;
  }
  workers = std::max(workers, 1LL);
  return std::min(static_cast<std::size_t>(workers), clip_count);
}

std::string _render_one_base_clip(const BaseClipContext& ctx, std::size_t i, const timeline::Clip& clip) {
  const std::string source_ref = _clip_source_ref(clip, ctx.db);
  const bool has_asset = !pycompat::reads_as_false(clip.source_asset_id);
  const bool is_image = has_asset && _asset_kind(ctx.db, clip.source_asset_id) == "image";
  // Stills have no sound and need no probe.
  const bool has_audio = !is_image && probe_has_audio(source_ref) && pycompat::reads_as_false(clip.muted);

  // A segment carries sound exactly when its clip was encoded with it; a cached segment was stored under a
  // key that holds the same flag.
  if (ctx.segment_has_audio != nullptr) (*ctx.segment_has_audio)[i] = has_audio ? 1 : 0;

  std::optional<std::string> content_hash;
  try {
    std::optional<std::string> etag;
    if (has_asset) etag = _asset_content_etag(ctx.db, clip.source_asset_id);
    // The audio flag is part of the key: the same clip muted and unmuted are different segments.
    std::string key_input = etag.value_or("None") + ":has_audio=" + (has_audio ? "True" : "False");
    content_hash = clip.content_hash({.width = ctx.render_width,
                                      .height = ctx.render_height,
                                      .fps = ctx.render_fps,
                                      .asset_content_key = key_input});
    std::string cached = (fs::path(ctx.temp_dir) / ("base_clip_" + std::to_string(i) + "_cached.mp4")).string();
    if (render_cache::fetch_cached_segment(*content_hash, cached, ".mp4")) return cached;
  } catch (...) {
    log_current_exception("render_cache lookup failed for base clip " + timeline::plain_or_quoted(clip.id) + " — rendering normally");
  }

  std::string rendered = ctx.encode_clip(clip, source_ref, ctx.temp_dir, static_cast<int>(i), has_audio, ctx.width_px,
                                         ctx.height_px, is_image, ctx.render_fps);
  if (content_hash) {
    try {
      render_cache::put_cached_segment(*content_hash, rendered, ".mp4", "video/mp4");
    } catch (...) {
      log_current_exception("render_cache put failed for base clip " + timeline::plain_or_quoted(clip.id) +
                            " — continuing (render itself succeeded)");
    }
  }
  return rendered;
}

Json render_timeline_base(const timeline::Timeline& timeline, const services::DocumentDatabase& db,
                          const std::string& output_path, const Json& width, const Json& height, const Json& fps,
                          const Json& audio_bitrate, const Json& audio_sample_rate, const BasePassStages& stages) {
  Json render_width = settle(width, timeline.width);
  Json render_height = settle(height, timeline.height);
  Json render_fps = settle(fps, timeline.fps);

  const timeline::Track* track = base_track(timeline);
  if (track == nullptr) throw RenderError("Timeline has no video clips to render");
  const std::vector<timeline::Clip> clips = ordered_clips(*track);

  TempFolder temp;
  const std::size_t workers = _parallel_clip_workers(clips.size());
  std::vector<char> segment_has_audio(clips.size(), 0);
  BaseClipContext ctx{.db = db,
                      .render_width = render_width,
                      .render_height = render_height,
                      .render_fps = render_fps,
                      .width_px = pixels(render_width, "width"),
                      .height_px = pixels(render_height, "height"),
                      .temp_dir = temp.path(),
                      .encode_clip = stages.encode_clip ? stages.encode_clip : real_encoder(),
                      .segment_has_audio = &segment_has_audio};

  std::vector<std::function<std::string()>> tasks;
  tasks.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    tasks.emplace_back([&ctx, &clips, i] { return _render_one_base_clip(ctx, i, clips[i]); });
  }
  // Results come back in clip order; the first failing clip in that order ends the pass once the running
  // encodes have ended, and clips not yet started never run.
  const std::vector<std::string> segments = pool::run_ordered(workers, std::move(tasks));

  const std::string base_video = temp.file("base_video.mp4");
  (stages.join_track ? stages.join_track : real_joiner(segment_has_audio))(segments, clips, temp.path(), base_video,
                                                                           render_fps);
  const std::string finished = _mix_audio_tracks(timeline, temp.path(), base_video, output_path, db, audio_bitrate, audio_sample_rate);
  if (finished != output_path) copy_with_times(finished, output_path);
  return Json{{"success", true}, {"error", nullptr}};
}

}  // namespace kovtan::timeline_render
