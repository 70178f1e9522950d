// The camera solve job: the range of a video sampled into at most max_frames grey frames at the working
// size, feature tracks, the focal search, and the frame times and source size added to the result.
// Thread-safety: runs on the caller's thread; decoders go through the process-wide launcher.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "camera_solve/feature_tracks.h"
#include "camera_solve/incremental_solve.h"
#include "common/json.h"

namespace kovtan::camsolve {

// The sampled frame indices of [start, end): a stride of ceil((end − start) / max_frames), at least 1.
std::vector<long long> _sample_indices(long long start, long long end, int max_frames);

// [start, end) frame indices of the request's range_start_s / range_end_s at `fps`, rounded half-even and
// clamped into the video (start to 0 .. total − 1, end to 1 .. total).
std::pair<long long, long long> _solve_range(const Json& spec, double fps, long long total);

// `spec` may hold range_start_s and range_end_s (seconds from the start of the video). Throws SolveError
// with the solve's sentences, TrackError from the frame source.
Json run_solve_job(const std::string& video_path, const Json& spec, const ProgressFn& on_progress = {},
                   const StopCheck& should_stop = {}, const SolveConfig& cfg = {});

}  // namespace kovtan::camsolve
