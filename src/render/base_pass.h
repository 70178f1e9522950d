// The base track pass: renders the lowest visible video or overlay track clip by clip on a worker pool (each
// clip resolved, probed, looked up in the segment cache, else encoded), joins the segments with their
// transitions, adds the timeline's audio and copies the finished file to the output path, which is written
// only as the very last step. Intermediate files live in a private "zq_timeline_render_" folder that is
// removed on every path. Thread-safety: each call has its own folder and pool; calls may run concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/services.h"
#include "render/clip_encode.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// Encodes one clip into a segment in `temp_dir` and returns its path; the arguments are those the pass hands
// to _render_clip_to_temp (clip, source reference, folder, position, audio flag, width, height, then
// is_image and fps). Alpha is never kept for base clips.
using BaseClipEncoder =
    std::function<std::string(const timeline::Clip& clip, const std::string& source_ref, const std::string& temp_dir,
                              int index, bool has_audio, int width, int height, bool is_image, const Json& fps)>;

// Joins the segments (in clip order) of the ordered clips into `output_path` at `fps`, the track starting at
// 0 s on the timeline.
using TrackJoiner =
    std::function<void(const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                       const std::string& temp_dir, const std::string& output_path, const Json& fps)>;

// Encodes several short clips in one run and returns their segments in order, as _render_clips_in_one_run.
using SharedRunEncoder = std::function<std::vector<std::string>(const std::vector<SharedRunClip>& clips,
                                                                const std::string& temp_dir, int width, int height)>;

// The stages the pass delegates. An empty member means the real one (_render_clip_to_temp,
// _render_clips_in_one_run, _concat_with_transitions); tests put their own in to watch the pool. Clips share
// runs when both encoders are the real ones or `encode_clips` is given; a test that gives only `encode_clip`
// sees every clip encoded alone.
struct BasePassStages {
  BaseClipEncoder encode_clip;
  TrackJoiner join_track;
  SharedRunEncoder encode_clips;
};

// Renders the base track of `timeline` into `output_path`. `width`, `height` and `fps` fall back to the
// timeline's values when null or 0 and keep their number kind (integer or real), which keys cached segments;
// `audio_bitrate` (text) and `audio_sample_rate` (integer) go to the audio mix as given. Returns
// {"success": true, "error": null}. Throws RenderError "Timeline has no video clips to render" when no video
// or overlay track is visible and has clips; a KOVTAN_RENDER_PARALLEL_CLIPS that is not a whole number throws
// std::invalid_argument before any clip starts; otherwise the first failing clip's error in clip order, then
// the join's, the audio mix's and the final copy's errors propagate unchanged.
Json render_timeline_base(const timeline::Timeline& timeline, const services::DocumentDatabase& db,
                          const std::string& output_path, const Json& width = nullptr, const Json& height = nullptr,
                          const Json& fps = nullptr, const Json& audio_bitrate = nullptr,
                          const Json& audio_sample_rate = nullptr, const BasePassStages& stages = {});

// The clip workers a job asks for (the render driver's count for this machine), which stands in for
// KOVTAN_RENDER_PARALLEL_CLIPS while it is set: the job hands the count over here instead of writing the
// environment, which must never change while other threads may read it. Process-wide; any thread may read
// or set it.
void set_job_clip_workers(std::optional<int> workers);
std::optional<int> job_clip_workers();

// The number of clip workers for `clip_count` clips: the job's count when one is set (see above), else
// KOVTAN_RENDER_PARALLEL_CLIPS read now (8 when unset or
// empty; white space around it, a sign and single underscores between digits allowed), raised to 1, lowered
// to `clip_count`. Throws std::invalid_argument "invalid literal for int() with base 10: '2.5'" otherwise.
std::size_t _parallel_clip_workers(std::size_t clip_count);

// What one clip worker reads from the enclosing pass.
struct BaseClipContext {
  const services::DocumentDatabase& db;
  Json render_width;  // as settled, number kind kept: they enter the content hash
  Json render_height;
  Json render_fps;
  int width_px = 0;  // the same size as whole pixels, for the encoder
  int height_px = 0;
  std::string temp_dir;
  BaseClipEncoder encode_clip;  // never empty here
  SharedRunEncoder encode_clips;  // empty: every clip is encoded alone
  // When set, the worker for clip i writes element i: whether the segment it returns carries sound. Each
  // worker writes only its own element.
  std::vector<char>* segment_has_audio = nullptr;
  // When set, the worker for clip i writes element i: the segment's reach for the track join's frame rule
  // (JoinPiece::reach_s), 0 when not known.
  std::vector<double>* segment_reach_s = nullptr;
};

// What a clip worker knows of a clip before encoding it.
struct PreparedClip {
  std::string source_ref;
  bool is_image = false;
  bool has_audio = false;
  std::optional<std::string> content_hash;  // unset when the cache lookup failed before computing it
  std::optional<std::string> cached;        // the segment the cache had, in the pass's folder
};

// Resolves the clip's source, decides image and audio (writing the audio flag for clip position `i`) and
// tries the segment cache under the clip's content hash (failures logged, never fatal).
PreparedClip _prepare_base_clip(const BaseClipContext& ctx, std::size_t i, const timeline::Clip& clip);

// The clip worker for clip position `i`: prepares the clip, else encodes it alone and offers the segment to
// the cache. Returns the segment's path.
std::string _render_one_base_clip(const BaseClipContext& ctx, std::size_t i, const timeline::Clip& clip);

// One pool task: clips `first` to `first + count - 1` in order. With a shared-run encoder, the short plain
// clips among them (constant speed, at most a second, a source of one video and at most one audio stream)
// are encoded in shared runs of up to eight (and a bounded number of pixels), every other clip alone, all
// in clip order; the first failure in clip order is thrown once the clips before it are done. Returns the
// segments in order.
std::vector<std::string> _render_base_clips(const BaseClipContext& ctx, const std::vector<timeline::Clip>& clips,
                                            std::size_t first, std::size_t count);

}  // namespace kovtan::timeline_render
