#include "tracking/candidate_ranking.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tracking/person_reid.h"

namespace kovtan::reacquire {

double _candidate_score(const DetectionBox& c, const std::array<double, 4>& last, const std::optional<std::array<double, 2>>& predicted,
                        std::optional<double> appearance_sim, std::optional<double> reid_rank_sim) {
  const double iou_score = _iou(c.box(), last);
  double dist_score = 0.0;
  if (predicted) {
    const double cx = (c.x0 + c.x1) / 2, cy = (c.y0 + c.y1) / 2;
    const double d = std::hypot(cx - (*predicted)[0], cy - (*predicted)[1]);
    const double diag = std::hypot(last[2] - last[0], last[3] - last[1]);
    dist_score = std::max(0.0, 1.0 - d / std::max(diag, 1e-06));
  }
  const double conf = c.score;
  if (reid_rank_sim) {
    const double app = appearance_sim.value_or(0.0);
    return 0.25 * iou_score + 0.15 * dist_score + 0.1 * conf + 0.15 * app + 0.35 * *reid_rank_sim;
  }
  if (appearance_sim) return 0.3 * iou_score + 0.2 * dist_score + 0.1 * conf + 0.4 * *appearance_sim;
  return 0.5 * iou_score + 0.3 * dist_score + 0.2 * conf;
}

std::optional<DetectionBox> pick_best_candidate(const std::vector<DetectionBox>& candidates,
                                                const std::array<double, 4>& last,
                                                const std::optional<std::array<double, 2>>& predicted) {
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front();
  std::size_t best = 0;
  double best_score = _candidate_score(candidates[0], last, predicted);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const double s = _candidate_score(candidates[i], last, predicted);
    if (s > best_score) {
      best_score = s;
      best = i;
    }
  }
  return candidates[best];
}

std::vector<DetectionBox> rank_candidates(const std::vector<DetectionBox>& candidates, const std::array<double, 4>& last,
                                          const std::optional<std::array<double, 2>>& predicted, const RankCues& cues) {
  const std::size_t n = candidates.size();
  if (n == 0) return {};
  std::vector<std::optional<double>> appearance(n), raw(n), rank(n);
  if (!cues.frame_bgr.empty() && !cues.reference_hist.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      appearance[i] = appearance_similarity(cues.reference_hist, appearance_histogram(cues.frame_bgr, candidates[i].box()));
    }
  }
  if (cues.reid && cues.reid->available() && cues.reference_embedding && !cues.frame_bgr.empty()) {
    std::vector<double> present;
    for (std::size_t i = 0; i < n; ++i) {
      raw[i] = reid_similarity(*cues.reference_embedding, cues.reid->embed(cues.frame_bgr, candidates[i].box()));
      if (raw[i]) present.push_back(*raw[i]);
    }
    if (present.size() >= 2) {
      const auto [lo_it, hi_it] = std::minmax_element(present.begin(), present.end());
      const double lo = *lo_it, spread = *hi_it - lo;
      for (std::size_t i = 0; i < n; ++i) {
        if (raw[i]) rank[i] = spread > 1e-09 ? (*raw[i] - lo) / spread : 0.5;
      }
    }
  }
  std::vector<double> key(n);
  for (std::size_t i = 0; i < n; ++i) key[i] = _candidate_score(candidates[i], last, predicted, appearance[i], rank[i]);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] > key[b]; });
  const auto valid_raw = std::count_if(raw.begin(), raw.end(), [](const auto& r) { return r.has_value(); });
  if (valid_raw >= 2 && n >= 2) {
    const auto& top = raw[order[0]];
    const auto& second = raw[order[1]];
    if (top && second && *top - *second < REID_MIN_SEPARATION) order.erase(order.begin());
  }
  std::vector<DetectionBox> out;
  for (std::size_t i : order) out.push_back(candidates[i]);
  return out;
}

}  // namespace kovtan::reacquire
