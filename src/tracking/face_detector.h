// The face detector: a YuNet-style network (2023 output layout) run over cv::dnn on the whole frame, padded
// right and bottom to multiples of 32. Each of the strides 8, 16 and 32 gives per-cell class, objectness,
// box and landmark outputs; the score is √(cls · obj), the box centre (col + dx, row + dy) · stride, its size
// exp(dw | dh) · stride. The model file is read on every call, as the detector keeps no network between
// calls; boxes are not clipped to the frame.
// Thread-safety: calls share no mutable state.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tracking/detector_set.h"

namespace kovtan::reacquire {

std::string YUNET_PATH();

class FaceDetectorNet : public FaceReDetector {
 public:
  explicit FaceDetectorNet(const std::string& model_path = YUNET_PATH(), double score_threshold = 0.6);

  bool available() const override { return available_; }
  // Faces in table order. A model OpenCV cannot read throws cv::Exception; one that breaks the contract of
  // models/README.md ("Face detector"), its outputs not fitting the face grid included, throws
  // models::ModelContractError naming the file.
  std::vector<DetectionBox> detect(const cv::Mat& frame_bgr) override;

  // The face table of a frame: rows of x, y, width, height, ten landmark numbers and the score (float),
  // after the score threshold, non-maximum suppression at 0.3 and the top 5000.
  cv::Mat face_table(const cv::Mat& frame_bgr) const;

 private:
  bool available_ = false;
  std::string model_path_;
  double score_threshold_ = 0.6;
};

}  // namespace kovtan::reacquire
