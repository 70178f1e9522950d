// The camera solve's result record: a camera for every sampled frame, as a 3-D camera path with a few spread
// scene points (mode "3d", lengths in working widths, the scene scaled so frame 0's median depth equals the
// focal length in widths) or as homographies from frame 0 in normalised frame coordinates (mode "flat").
// Keys in the order the service reads them; run_solve_job adds times_ms, fps, width and height.
// Thread-safety: pure functions.
#pragma once

#include "camera_solve/camera_geometry.h"
#include "camera_solve/incremental_solve.h"
#include "camera_solve/planar_solve.h"
#include "camera_solve/solve_config.h"
#include "common/json.h"

namespace kovtan::camsolve {

Json _pack_3d(const Solution3d& sol, const TrackArray& xy, double w, const SolveConfig& cfg = {});
Json _pack_flat(const SolutionFlat& flat, double w, double h);

}  // namespace kovtan::camsolve
