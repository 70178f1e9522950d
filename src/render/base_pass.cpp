#include "render/base_pass.h"

#include "render/audio_mix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/errors.h"
#include "common/fsutil.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/pool.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/frame_pick.h"
#include "media_tools/hw_encode.h"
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

// Clips at most this long on the timeline share ffmpeg runs: for a clip of a few frames the program's own
// start-up (about 0.2 s of a processor, loading its libraries) costs more than the encode.
constexpr double kShortClipS = 1.0;
// At most this many clips share a run, and one pool task carries at most one run's worth of them.
constexpr std::size_t kMaxClipsPerRun = 8;
// At most as many pixels (source frame plus render frame, summed over the run's clips) as eight clips of
// 640x360 from 640x360 sources: each clip of a run holds its decoder and encoder until the run ends, and
// larger frames gain nothing from sharing, as their decoding rather than the start-up is the cost.
constexpr long long kMaxRunPixels = 8LL * 2 * 640 * 360;


// A render dimension as whole pixels for the encoder; a real such as 1920.0 is accepted.
int pixels(const Json& value, const char* what) {
  std::optional<long long> n = value.is_number() ? pycompat::to_int(value) : std::nullopt;
  if (!n || *n <= 0 || *n > 1'000'000) {
    throw RenderError(std::string("The render ") + what + " " + json_text::quoted_value_text(value) +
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
    detail = exception_type_name(e) + ": " + e.what();
  } catch (...) {
  }
  log::get("timeline_render")->error("{}\n{}", message, detail);
}

// The reach of the frame rule in output seconds for the clip's segment (JoinPiece::reach_s): from the
// source's own frame rate (the probe that answered has_audio holds it) at the clip's constant speed; 0 for
// a still, a speed ramp (its segment is picked onto the output grid already) or a rate the probe does not
// know.
double segment_reach_s(const timeline::Clip& clip, const PreparedClip& prepared, const Json& fps) {
  if (prepared.is_image || !pycompat::reads_as_false(clip.speed_curve) || !fps.is_number()) return 0.0;
  const std::optional<tools::FrameRate> rate = tools::probed_frame_rate(prepared.source_ref);
  if (!rate) return 0.0;
  double speed = 1.0;
  try {
    speed = timeline::real_of(clip.speed, clip.id, "speed");
  } catch (const std::exception&) {
    return 0.0;  // the encode refuses the clip with its own message
  }
  if (!(speed > 0) || !std::isfinite(speed)) return 0.0;
  return frame_pick::reach_s(1.0 / rate->value(), fps.get<double>(), speed) / speed;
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

// Shared runs are for the CPU encoder: a hardware encoder moves one command per session slot, and a command
// of several outputs would move only its first. So when the render has chosen one, the clips go one by one.
SharedRunEncoder real_shared_encoder() {
  return [](const std::vector<SharedRunClip>& clips, const std::string& temp_dir, int width, int height) {
    if (!hw_encode::await_detect()) return _render_clips_in_one_run(clips, temp_dir, width, height);
    std::vector<std::string> paths;
    for (const SharedRunClip& c : clips) {
      paths.push_back(_render_clip_to_temp(*c.clip, c.source_path, temp_dir, c.index, c.has_audio, width, height));
    }
    return paths;
  };
}

// Whether the clip, by its record alone, may share a run: a constant-speed clip at most kShortClipS long.
// A clip whose length cannot be worked out goes alone, where its error is reported.
bool short_plain_clip(const timeline::Clip& clip) {
  if (!pycompat::reads_as_false(clip.speed_curve)) return false;
  try {
    return clip.timeline_duration_s() <= kShortClipS;
  } catch (const std::exception&) {
    return false;
  }
}

// The pixels the clip adds to a shared run, or nothing when it must be encoded alone: a still, a clip that is
// not short and plain, or a source that is not exactly one video stream and at most one audio stream (a run
// maps its streams, a lone encode picks them; they agree only then) or was not described by the probe.
std::optional<long long> shared_run_pixels(const BaseClipContext& ctx, const timeline::Clip& clip,
                                           const PreparedClip& prepared) {
  if (prepared.is_image || !short_plain_clip(clip)) return std::nullopt;
  const std::optional<std::vector<std::string>> streams = tools::cached_stream_types(prepared.source_ref);
  if (!streams) return std::nullopt;
  const auto count = [&](const char* type) { return std::count(streams->begin(), streams->end(), type); };
  const auto video = count("video"), audio = count("audio");
  if (video != 1 || audio > 1 || static_cast<std::size_t>(video + audio) != streams->size()) return std::nullopt;
  const ToolResult probe = tools::get_video_info(prepared.source_ref);
  if (!probe.success() || !probe.contains("info")) return std::nullopt;
  const Json& info = probe.at("info");
  const Json w = info.value("width", Json()), h = info.value("height", Json());
  if (!w.is_number_integer() || !h.is_number_integer()) return std::nullopt;
  return w.get<long long>() * h.get<long long>() + static_cast<long long>(ctx.width_px) * ctx.height_px;
}

// The pass's pool tasks: runs of consecutive clips that may share ffmpeg runs, each as long as spreads them
// evenly over the workers (at most kMaxClipsPerRun), and every other clip alone. First index and count.
std::vector<std::pair<std::size_t, std::size_t>> pool_units(const std::vector<timeline::Clip>& clips,
                                                            std::size_t workers, bool sharing) {
  std::vector<char> short_plain(clips.size(), 0);
  std::size_t shareable = 0;
  for (std::size_t i = 0; sharing && i < clips.size(); ++i) {
    short_plain[i] = short_plain_clip(clips[i]) ? 1 : 0;
    shareable += short_plain[i];
  }
  const std::size_t per_unit = std::clamp<std::size_t>((shareable + workers - 1) / std::max<std::size_t>(workers, 1),
                                                       1, kMaxClipsPerRun);
  std::vector<std::pair<std::size_t, std::size_t>> units;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const bool joins = short_plain[i] && !units.empty() && short_plain[units.back().first] &&
                       units.back().first + units.back().second == i && units.back().second < per_unit;
    if (joins) {
      ++units.back().second;
    } else {
      units.emplace_back(i, 1);
    }
  }
  return units;
}

// Offers a new segment to the segment cache under the clip's content hash, when one was computed.
void store_segment(const timeline::Clip& clip, const PreparedClip& prepared, const std::string& rendered) {
  if (!prepared.content_hash) return;
  try {
    render_cache::put_cached_segment(*prepared.content_hash, rendered, ".mp4", "video/mp4");
  } catch (...) {
    log_current_exception("render_cache put failed for base clip " + json_text::value_text(clip.id) +
                          " — continuing (render itself succeeded)");
  }
}

// The real join, told which segments carry sound and how far each one's frames reach: the pass wrote them
// and knows, so none is probed again. A long track is joined in stages, in groups and as many at a time as
// the segments' frame size allows within what the clip encodes held.
TrackJoiner real_joiner(const std::vector<char>& segment_has_audio, const std::vector<double>& segment_reach,
                        const JoinStages& stages) {
  return [&segment_has_audio, &segment_reach, stages](const std::vector<std::string>& clip_paths,
                                                      const std::vector<timeline::Clip>& clips,
                                                      const std::string& temp_dir, const std::string& output_path,
                                                      const Json& fps) {
    const std::vector<bool> flags(segment_has_audio.begin(), segment_has_audio.end());
    _concat_with_transitions(clip_paths, clips, temp_dir, output_path, fps, 0.0, &flags, stages, &segment_reach);
  };
}

}  // namespace

namespace {
// 0: no job count set.
std::atomic<int> g_job_clip_workers{0};
}  // namespace

void set_job_clip_workers(std::optional<int> workers) {
  g_job_clip_workers.store(workers ? std::max(*workers, 1) : 0);
}

std::optional<int> job_clip_workers() {
  const int workers = g_job_clip_workers.load();
  return workers > 0 ? std::optional<int>(workers) : std::nullopt;
}

std::size_t _parallel_clip_workers(std::size_t clip_count) {
  long long workers = kDefaultClipWorkers;
  const char* raw = std::getenv(kWorkersVariable);
  if (std::optional<int> job = job_clip_workers()) {
    workers = *job;
  } else if (raw != nullptr && *raw != '\0') {
    std::optional<long long> parsed = pycompat::to_int(Json(std::string(raw)));
    if (!parsed) {
      throw std::invalid_argument("invalid literal for int() with base 10: " + pycompat::py_repr(raw));
    }
    workers = *parsed;
  }
  workers = std::max(workers, 1LL);
  return std::min(static_cast<std::size_t>(workers), clip_count);
}

PreparedClip _prepare_base_clip(const BaseClipContext& ctx, std::size_t i, const timeline::Clip& clip) {
  PreparedClip p;
  const bool has_asset = !pycompat::reads_as_false(clip.source_asset_id);
  p.is_image = has_asset && _asset_kind(ctx.db, clip.source_asset_id) == "image";
  if (!p.is_image) _refuse_clip_shorter_than_a_frame(clip, ctx.render_fps);
  p.source_ref = _clip_source_ref(clip, ctx.db);
  // A source that cannot be a picture is refused now, in words, before its encode starts.
  if (!p.is_image) _require_picture(clip, p.source_ref);
  // Stills have no sound and need no probe.
  p.has_audio = !p.is_image && probe_has_audio(p.source_ref) && pycompat::reads_as_false(clip.muted);

  // A segment carries sound exactly when its clip was encoded with it; a cached segment was stored under a
  // key that holds the same flag.
  if (ctx.segment_has_audio != nullptr) (*ctx.segment_has_audio)[i] = p.has_audio ? 1 : 0;
  if (ctx.segment_reach_s != nullptr) (*ctx.segment_reach_s)[i] = segment_reach_s(clip, p, ctx.render_fps);

  try {
    std::optional<std::string> etag;
    if (has_asset) etag = _asset_content_etag(ctx.db, clip.source_asset_id);
    // The audio flag is part of the key: the same clip muted and unmuted are different segments.
    std::string key_input = etag.value_or("None") + ":has_audio=" + (p.has_audio ? "True" : "False") +
                            kSegmentTimingKey;
    p.content_hash = clip.content_hash({.width = ctx.render_width,
                                        .height = ctx.render_height,
                                        .fps = ctx.render_fps,
                                        .asset_content_key = key_input});
    std::string cached = (fs::path(ctx.temp_dir) / ("base_clip_" + std::to_string(i) + "_cached.mp4")).string();
    if (render_cache::fetch_cached_segment(*p.content_hash, cached, ".mp4")) p.cached = cached;
  } catch (...) {
    log_current_exception("render_cache lookup failed for base clip " + json_text::value_text(clip.id) +
                          " — rendering normally");
  }
  return p;
}

std::string _render_one_base_clip(const BaseClipContext& ctx, std::size_t i, const timeline::Clip& clip) {
  const PreparedClip p = _prepare_base_clip(ctx, i, clip);
  if (p.cached) return *p.cached;
  std::string rendered = ctx.encode_clip(clip, p.source_ref, ctx.temp_dir, static_cast<int>(i), p.has_audio,
                                         ctx.width_px, ctx.height_px, p.is_image, ctx.render_fps);
  store_segment(clip, p, rendered);
  return rendered;
}

std::vector<std::string> _render_base_clips(const BaseClipContext& ctx, const std::vector<timeline::Clip>& clips,
                                            std::size_t first, std::size_t count) {
  if (count == 1 || !ctx.encode_clips) {
    std::vector<std::string> segments;
    for (std::size_t i = first; i < first + count; ++i) segments.push_back(_render_one_base_clip(ctx, i, clips[i]));
    return segments;
  }
  // Every clip is prepared first; one that cannot be still lets the clips before it encode, so that the
  // first failure in clip order is the one reported.
  std::vector<PreparedClip> prepared;
  std::exception_ptr failure;
  for (std::size_t i = first; i < first + count; ++i) {
    try {
      prepared.push_back(_prepare_base_clip(ctx, i, clips[i]));
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }

  std::vector<std::string> segments(prepared.size());
  std::vector<std::size_t> run;  // positions in this task, in clip order
  long long run_pixels = 0;
  auto encode_alone = [&](std::size_t k) {
    const std::size_t i = first + k;
    const PreparedClip& p = prepared[k];
    segments[k] = ctx.encode_clip(clips[i], p.source_ref, ctx.temp_dir, static_cast<int>(i), p.has_audio,
                                  ctx.width_px, ctx.height_px, p.is_image, ctx.render_fps);
    store_segment(clips[i], p, segments[k]);
  };
  auto flush = [&] {
    if (run.size() == 1) encode_alone(run.front());
    if (run.size() > 1) {
      std::vector<SharedRunClip> shared;
      for (std::size_t k : run) {
        shared.push_back({&clips[first + k], prepared[k].source_ref, static_cast<int>(first + k), prepared[k].has_audio});
      }
      const std::vector<std::string> paths = ctx.encode_clips(shared, ctx.temp_dir, ctx.width_px, ctx.height_px);
      for (std::size_t r = 0; r < run.size(); ++r) {
        segments[run[r]] = paths.at(r);
        store_segment(clips[first + run[r]], prepared[run[r]], paths[r]);
      }
    }
    run.clear();
    run_pixels = 0;
  };
  for (std::size_t k = 0; k < prepared.size(); ++k) {
    if (prepared[k].cached) {
      segments[k] = *prepared[k].cached;
      continue;
    }
    const std::optional<long long> pixels = shared_run_pixels(ctx, clips[first + k], prepared[k]);
    if (!pixels) {
      flush();
      encode_alone(k);
      continue;
    }
    if (!run.empty() && (run.size() == kMaxClipsPerRun || run_pixels + *pixels > kMaxRunPixels)) flush();
    run.push_back(k);
    run_pixels += *pixels;
  }
  flush();
  if (failure) std::rethrow_exception(failure);
  return segments;
}

namespace {

// The group size for the join of this track, given the room the work folder has for a staged join's stretches.
std::size_t join_group_for_disk(const std::vector<timeline::Clip>& clips, const Json& fps, const BaseClipContext& ctx,
                                const std::string& picture_format, std::size_t group_pieces, std::size_t workers) {
  if (clips.size() <= group_pieces || !fps.is_number()) return group_pieces;
  double start = clips.front().timeline_start_s.is_number() ? clips.front().timeline_start_s.get<double>() : 0.0;
  double end = start;
  for (const timeline::Clip& clip : clips) end = std::max(end, clip.timeline_end_s());
  const double frames = std::ceil((end - start) * fps.get<double>());
  if (!std::isfinite(frames)) return group_pieces;  // the join reports a timeline it cannot place itself
  // A gigabyte more for the sound mix and the finished file's first stretch.
  const double need = static_cast<double>(staged_join_bytes(static_cast<long long>(std::min(frames, 9.0e18)),
                                                            fps.get<double>(), ctx.width_px, ctx.height_px,
                                                            picture_format, clips.size(), group_pieces, workers)) +
                      1024.0 * 1024 * 1024;
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(ctx.temp_dir, ec);
  const double available = ec ? 0.0 : static_cast<double>(space.available);
  const std::size_t group = _join_group_for_disk(clips.size(), group_pieces, need, available);
  if (available < need) {
    log::get("timeline_render")
        ->warn("the work folder has {} bytes free, the staged join of {} clips needs about {}: {}",
               static_cast<long long>(available), clips.size(), static_cast<long long>(need),
               group == group_pieces ? "staging all the same, as too many clips for one run" : "joining in one run");
  }
  return group;
}

}  // namespace

Json render_timeline_base(const timeline::Timeline& timeline, const services::DocumentDatabase& db,
                          const std::string& output_path, const Json& width, const Json& height, const Json& fps,
                          const Json& audio_bitrate, const Json& audio_sample_rate, const BasePassStages& stages) {
  Json render_width = pycompat::py_or(width, timeline.width);
  Json render_height = pycompat::py_or(height, timeline.height);
  Json render_fps = pycompat::py_or(fps, timeline.fps);

  const timeline::Track* track = base_track(timeline);
  if (track == nullptr) throw RenderError("Timeline has no video clips to render");
  const std::vector<timeline::Clip> clips = ordered_clips(*track);

  // The pass's private folder, removed with everything in it when the pass ends, normally or by an error.
  const fsutil::ScopedDir temp("zq_timeline_render_");
  const std::size_t workers = _parallel_clip_workers(clips.size());
  // Clips share runs only through an encoder that can: the real one, or one a test puts in for it.
  const bool real_encoders = !stages.encode_clip && !stages.encode_clips;
  std::vector<char> segment_has_audio(clips.size(), 0);
  std::vector<double> segment_reach(clips.size(), 0.0);
  BaseClipContext ctx{.db = db,
                      .render_width = render_width,
                      .render_height = render_height,
                      .render_fps = render_fps,
                      .width_px = pixels(render_width, "width"),
                      .height_px = pixels(render_height, "height"),
                      .temp_dir = temp.path(),
                      .encode_clip = stages.encode_clip ? stages.encode_clip : real_encoder(),
                      .encode_clips = real_encoders ? real_shared_encoder() : stages.encode_clips,
                      .segment_has_audio = &segment_has_audio,
                      .segment_reach_s = &segment_reach};

  std::vector<std::function<std::vector<std::string>()>> tasks;
  for (const auto& [first, count] : pool_units(clips, workers, static_cast<bool>(ctx.encode_clips))) {
    // Init-captures: clang before 16 (and so clang-tidy) cannot capture structured bindings by name.
    tasks.emplace_back(
        [&ctx, &clips, first = first, count = count] { return _render_base_clips(ctx, clips, first, count); });
  }
  // Results come back in clip order; the first failing clip in that order ends the pass once the running
  // encodes have ended, and clips not yet started never run.
  std::vector<std::string> segments;
  for (std::vector<std::string>& unit : pool::run_ordered(workers, std::move(tasks))) {
    for (std::string& segment : unit) segments.push_back(std::move(segment));
  }

  const std::string base_video = temp.file("base_video.mp4");
  // Sized by the format the join really keeps its frames in: a track that blends joins in 4:4:4.
  const std::string join_format = _join_picture_format(clips, render_fps);
  JoinStages join_stages{.group_pieces = _join_group_pieces(ctx.width_px, ctx.height_px, join_format)};
  join_stages.workers = _join_workers(ctx.width_px, ctx.height_px, join_format, join_stages.group_pieces, workers);
  join_stages.group_pieces =
      join_group_for_disk(clips, render_fps, ctx, join_format, join_stages.group_pieces, join_stages.workers);
  const TrackJoiner join =
      stages.join_track ? stages.join_track : real_joiner(segment_has_audio, segment_reach, join_stages);
  join(segments, clips, temp.path(), base_video, render_fps);
  const std::string finished = _mix_audio_tracks(timeline, temp.path(), base_video, output_path, db, audio_bitrate, audio_sample_rate);
  if (finished != output_path) copy_with_times(finished, output_path);
  return Json{{"success", true}, {"error", nullptr}};
}

}  // namespace kovtan::timeline_render
