// One track job's shared values and the steps every pass and the re-acquisition search make with them:
// turning a quad into a TrackSample, counting progress ticks (the job's cancellation point) and spacing
// the live "point" events. The values are fixed before the first pass; only `state` changes afterwards.
// Thread-safety: a job runs wholly on its caller's thread; only `should_stop` may read a flag another
// thread sets.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "tracking/detector_set.h"
#include "tracking/fingerprint.h"
#include "tracking/frame_source.h"
#include "tracking/quad.h"
#include "tracking/track_config.h"

namespace kovtan::trackpro {

// One frame with a known quad, in normalised frame units. JSON keys in order: i, t (ms), x, y, s, r, c, and
// q (8 numbers) in "perspective" mode only.
struct TrackSample {
  long long i = 0;
  double t = 0.0;
  double x = 0.0;
  double y = 0.0;
  double s = 1.0;
  double r = 0.0;
  double c = 0.0;
  std::optional<std::array<double, 8>> q;

  Json to_json() const;
};

// Progress shared by both passes and the search: ticks so far, the overall percentage last reported, and
// the monotonic time (s) of the last "point" event.
struct ProgressState {
  long long done = 0;
  double last_pct = -1.0;
  double last_point = 0.0;
};

// A pass: "forward" or "backward" and its frame indices in visiting order, the marked frame first.
struct Run {
  std::string direction;
  std::vector<long long> idxs;
};

// max(1, sum of (frames - 1) over the runs): the marked frame that opens each run is no step.
long long _total_steps(const std::vector<Run>& runs);

using Segment = std::vector<TrackSample>;

// The closed segments of both passes as the result holds them: each sorted by frame, kept when it has at
// least `min_frames` samples or holds the marked frame, ordered by first frame (stable), and a segment that
// starts on the frame where the previous one ends joined onto it without repeating that frame.
std::vector<Segment> _join_segments(std::vector<Segment> segments, long long seed, int min_frames);

using EventCallback = std::function<void(const std::string& name, const Json& data)>;
using StopTest = std::function<bool()>;

class TrackJob {
 public:
  TrackConfig cfg;
  double fps = 30.0;        // frame rate of the frame source
  int W = 0;                // tracking frame size in pixels
  int H = 0;
  double ref_area = 1.0;    // square tracking pixels that scale 1.0 stands for
  double base_rot = 0.0;    // degrees added to every rotation
  double seed_angle = 0.0;  // top-edge angle of the seed quad
  std::string mode = "transform";
  long long total_steps = 1;
  EventCallback on_event;   // may be empty: events are dropped
  StopTest should_stop;     // may be empty: never cancelled
  ProgressState state;
  std::unique_ptr<FrameSource> src;          // the job's frames
  std::unique_ptr<Fingerprint> fingerprint;  // the target's stored appearance
  std::optional<std::string> kind;           // "face", "person" or none: which detector re-acquires
  std::optional<reacquire::DetectorSet> detectors;

  // Hands the event to on_event when there is one; catches nothing.
  void emit(const std::string& name, const Json& data) const;

  // The sample of frame i. `angle_state` holds the unwrapped relative angle of the previous sample of the
  // same run; the new angle is unwrapped against it (a step of exactly +-180 is not wrapped) and stored.
  // "position" holds s at 1.0 and r at base_rot; "perspective" adds the corners as q.
  TrackSample _sample(long long i, const Quad& quad, double conf, double& angle_state) const;

  // Counts one step; emits "progress" when the overall percentage moved by >= 1 point or stands at 100;
  // then throws TrackError "Tracking was cancelled" when should_stop says so.
  void _tick(const std::string& direction_name, long long k, long long n);

  // After a tracked frame's sample: emits "point" when >= 0.2 s of monotonic time passed since the last.
  void _point(const TrackSample& p);

  // Searches the pass `idxs` from position k_from on for the lost target: every frame for dense_search_s,
  // then one frame per sparse_search_step_s, by the fingerprint first and the target kind's detector second.
  // Frames passed over count as "search" ticks. Returns (position, quad) of the first find, or nullopt when
  // the budget is spent, the pass runs out or a frame is missing at the video's end.
  std::optional<std::pair<long long, Quad>> _reacquire(const std::vector<long long>& idxs, long long k_from,
                                                       const Quad& last_quad, int budget);
};

// Tracks the box marked in `spec` (a TrackSpec) through `video_path`, forward and backward from the marked
// frame, re-acquiring a lost target by its fingerprint and, given detectors, by the face or person detector.
// Returns the TrackResult: samples_by_segment, lost_at_frame, reacquired_at_frames, fps, total_frames,
// width, height, span, fingerprint, seed_frame_idx, target_kind, mode. Emits "track_start", "progress",
// "point", "lost", "reacquired" and last "done" through on_event. The caller's detector set is not changed.
// Throws TrackError with the user's sentence (bad mode or box before any child starts; no frames; marked
// frame outside the range; region too small; unreadable stored fingerprint; cancellation; a frame the
// decoder failed to deliver), and passes other failures through.
Json run_track_job(const std::string& video_path, const Json& spec, EventCallback on_event = {},
                   const TrackConfig& cfg = TrackConfig{}, const reacquire::DetectorSet* detectors = nullptr,
                   StopTest should_stop = {});

// Re-acquisition's dense window and stride in frames: round(dense_search_s x fps) and
// max(1, round(sparse_search_step_s x fps)), halves to even.
std::pair<long long, long long> _search_strides(const TrackConfig& cfg, double fps);

// "face" when a face hit overlaps the quad's box by IoU >= 0.3, else "person" for a person hit of the
// general detector, else none. Unavailable or missing detectors are skipped.
std::optional<std::string> _seed_kind(const cv::Mat& color, const Quad& quad, const reacquire::DetectorSet* detectors);

// The best-ranked detection of the target's kind as a quad, or nullopt when there is none or its box
// covers under 36 square pixels.
std::optional<Quad> _detector_quad(const cv::Mat& color, const Quad& last_quad, const std::string& kind,
                                   reacquire::DetectorSet& detectors, const cv::Mat& hist);

}  // namespace kovtan::trackpro
