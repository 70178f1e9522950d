// The deciding step of the camera solve: a 3-D solve for each focal candidate, the lowest error kept and
// accepted at or below accept_3d_px, else the planar fallback accepted at or below accept_flat_px, else the
// solve fails with a sentence for the user.
// Thread-safety: runs on the caller's thread; callbacks are called synchronously.
#pragma once

#include <functional>
#include <optional>

#include "camera_solve/feature_tracks.h"
#include "camera_solve/incremental_solve.h"
#include "camera_solve/planar_solve.h"
#include "common/json.h"

namespace kovtan::camsolve {

// The two solvers, replaceable so the choice between candidates can be tested on given errors.
struct Solvers {
  std::function<std::optional<Solution3d>(const TrackArray&, double f, double w, double h, const SolveConfig&,
                                          const StopCheck&)>
      solve_3d = _solve_3d;
  std::function<std::optional<SolutionFlat>(const TrackArray&, const SolveConfig&)> solve_flat = _solve_flat;
};

// The packed result. Throws SolveError "This range is too short to solve" under 5 frames, "Stopped" when
// should_stop answers true (asked before each candidate and the planar fallback, and inside the 3-D solves),
// and "Couldn't solve this shot's camera: not enough steady detail to follow" when nothing is accepted.
Json solve_from_tracks(const TrackArray& xy, double w, double h, const SolveConfig& cfg = {},
                       const ProgressFn& on_progress = {}, const StopCheck& should_stop = {},
                       const Solvers& solvers = {});

}  // namespace kovtan::camsolve
