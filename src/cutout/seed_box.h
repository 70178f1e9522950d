// The cutout's seed box: one probe frame from the start of the cut range, the general detector's people on
// it, and the one the user meant: nearest the seed point when there is one, else the most confident.
// Thread-safety: runs on the calling thread; the probe child starts through the process-wide launcher, so
// a job's abort kills it (and the result is then none).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cutout/cutout_render.h"
#include "tracking/detector_set.h"

namespace kovtan::cutout {

// (x, y) as fractions of the frame's width and height.
using SeedPoint = std::pair<double, double>;

// in_point_s + min(0.5, max(0, out_point_s − in_point_s) / 2).
double _probe_time(double in_point_s, double out_point_s);

// The probe command: one frame at `probe_t`, scaled to width × height, written to `probe_frame_path`.
std::vector<std::string> _probe_command(double probe_t, const std::string& video_path, int width, int height,
                                        const std::string& probe_frame_path);

// Index of the chosen detection: the smallest squared distance from its box centre to the seed point (in
// pixels of a width × height frame), else the highest score; ties go to the earlier one. nullopt for none.
std::optional<std::size_t> _choose_detection(const std::vector<reacquire::DetectionBox>& detections,
                                             const std::optional<SeedPoint>& seed_point_norm, int width, int height);

// The chosen person's box (the detector's own values), or none when the probe fails, its image cannot be
// read or no person is found. The probe file is deleted once read. A probe running over 30 s is killed and
// raises TimeoutError; launch and detector errors propagate.
std::optional<SeedBox> resolve_seed_box(reacquire::GeneralReDetector& detector, const std::string& video_path,
                                        double in_point_s, double out_point_s, int width, int height,
                                        const std::optional<SeedPoint>& seed_point_norm,
                                        const std::string& probe_frame_path);

}  // namespace kovtan::cutout
