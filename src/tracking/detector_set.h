// What a track job uses of the detectors: a detector hit, the face and general object detectors, the person
// re-identification embedder, the ranking of hits against the target's last box, and the set of them that
// one job is given. The detector implementations fill these interfaces; the track job only calls them.
// Thread-safety: a detector set belongs to one job and is used on that job's thread; detectors hold networks
// that are not safe to run from two threads at once.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kovtan::reacquire {

// One detector hit: left, top, right, bottom edges in pixels of the frame handed to `detect` (fractions
// kept, not clipped unless the detector says so) and the detector's confidence in 0..1.
struct DetectionBox {
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;
  double score = 0.0;

  std::array<double, 4> box() const { return {x0, y0, x1, y1}; }
  bool operator==(const DetectionBox&) const = default;
};

// A person's re-identification vector: single precision, unit Euclidean length.
using Embedding = std::vector<float>;

// Faces in a BGR frame, (x, y, x + width, y + height, score) each, in the detector's order, not clipped.
// `available` is fixed when the detector is built (its model file was found); an unavailable detector
// answers every frame with an empty list. Network failures are not caught.
class FaceReDetector {
 public:
  virtual ~FaceReDetector() = default;
  virtual bool available() const = 0;
  virtual std::vector<DetectionBox> detect(const cv::Mat& frame_bgr) = 0;
};

// Objects of the classes named in `class_filter` (COCO names), boxes clipped to the frame, highest
// confidence first. The track job always asks for {"person"}.
class GeneralReDetector {
 public:
  virtual ~GeneralReDetector() = default;
  virtual bool available() const = 0;
  virtual std::vector<DetectionBox> detect(const cv::Mat& frame_bgr,
                                           const std::vector<std::string>& class_filter = {"person"}) = 0;
};

// The re-identification vector of the region box_px (x0, y0, x1, y1 in frame pixels; truncated toward zero
// and clamped to the frame), or nullopt when unavailable, when the clamped box is under 8 pixels either
// way, or when the network's output is (almost) zero.
class PersonReID {
 public:
  virtual ~PersonReID() = default;
  virtual bool available() const = 0;
  virtual std::optional<Embedding> embed(const cv::Mat& frame_bgr, const std::array<double, 4>& box_px) = 0;
};

// The optional cues of a ranking call; an empty Mat or a null pointer is an absent cue.
struct RankCues {
  cv::Mat frame_bgr;                             // the frame the candidates were found in
  cv::Mat reference_hist;                        // 30 x 32 float hue-saturation histogram, min-max normalised
  PersonReID* reid = nullptr;                    // takes part only with a reference embedding
  const Embedding* reference_embedding = nullptr;
};

// Orders candidates best first against the target's last box (x0, y0, x1, y1) and an optional predicted
// centre; equal scores keep their input order; an empty input gives an empty list.
using RankCandidatesFn = std::function<std::vector<DetectionBox>(
    const std::vector<DetectionBox>& candidates, const std::array<double, 4>& last_known_box_px,
    const std::optional<std::array<double, 2>>& predicted_pos_px, const RankCues& cues)>;

// The detectors of one track job. `face` is always set (it may be unavailable); `general` and `reid` are
// null when their models are missing. `_embedding` is never set by whoever builds the set: the track job
// adds it, on its own copy, for a person target. `rank_candidates` is set by whoever loads the detectors.
struct DetectorSet {
  std::shared_ptr<FaceReDetector> face;
  std::shared_ptr<GeneralReDetector> general;
  std::shared_ptr<PersonReID> reid;
  std::optional<Embedding> _embedding;
  RankCandidatesFn rank_candidates;
};

// Intersection over union of two boxes (x0, y0, x1, y1); extents and the intersection are clamped at 0,
// so an inverted box has no area. 0.0 when the union is empty.
double _iou(const std::array<double, 4>& a, const std::array<double, 4>& b);

}  // namespace kovtan::reacquire
