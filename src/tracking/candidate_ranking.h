// Ranking detector hits against a lost target's last known box: overlap, distance to a predicted centre,
// detector confidence, and optional appearance and re-identification cues, each candidate weighted by the
// cues it has. A first-ranked candidate whose re-identification lead over the second is a near tie is
// dropped: the cue cannot tell them apart, and following the wrong person is worse than missing one frame.
// Thread-safety: pure functions apart from the embedder's network, which runs on the caller's thread.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "tracking/detector_set.h"

namespace kovtan::reacquire {

inline constexpr double REID_MIN_SEPARATION = 0.003;

double _candidate_score(const DetectionBox& c, const std::array<double, 4>& last_known_box_px,
                        const std::optional<std::array<double, 2>>& predicted_pos_px,
                        std::optional<double> appearance_sim = std::nullopt,
                        std::optional<double> reid_rank_sim = std::nullopt);

// The best-scoring candidate (geometry and confidence only), the earliest among equals; absent when none.
std::optional<DetectionBox> pick_best_candidate(const std::vector<DetectionBox>& candidates,
                                                const std::array<double, 4>& last_known_box_px,
                                                const std::optional<std::array<double, 2>>& predicted_pos_px = std::nullopt);

// Every candidate best first (stable), less a first-ranked near tie; matches DetectorSet::rank_candidates.
std::vector<DetectionBox> rank_candidates(const std::vector<DetectionBox>& candidates,
                                          const std::array<double, 4>& last_known_box_px,
                                          const std::optional<std::array<double, 2>>& predicted_pos_px,
                                          const RankCues& cues);

}  // namespace kovtan::reacquire
