#include "camera_solve/focal_search.h"

#include "camera_solve/solve_result.h"
#include "common/errors.h"

namespace kovtan::camsolve {

Json solve_from_tracks(const TrackArray& xy, double w, double h, const SolveConfig& cfg, const ProgressFn& on_progress,
                       const StopCheck& should_stop, const Solvers& solvers) {
  if (xy.frames < 5) throw SolveError(kRangeTooShort);
  auto check_stop = [&] {
    if (should_stop && should_stop()) throw SolveError(kStopped);
  };
  std::optional<Solution3d> best;
  const std::size_t n = cfg.focal_candidates.size();
  for (std::size_t k = 0; k < n; ++k) {
    check_stop();
    const double f = cfg.focal_candidates[k] * w;
    std::optional<Solution3d> sol = solvers.solve_3d(xy, f, w, h, cfg, should_stop);
    if (on_progress) on_progress(0.5 + 0.4 * static_cast<double>(k + 1) / static_cast<double>(n));
    if (sol && (!best || sol->err < best->err)) best = std::move(sol);
  }
  if (best && best->err <= cfg.accept_3d_px) return _pack_3d(*best, xy, w, cfg);
  check_stop();
  const std::optional<SolutionFlat> flat = solvers.solve_flat(xy, cfg);
  if (flat && flat->err <= cfg.accept_flat_px) return _pack_flat(*flat, w, h);
  throw SolveError(kNotSolvable);
}

}  // namespace kovtan::camsolve
