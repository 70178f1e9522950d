// Appearance cues for finding a lost target among detector hits: a hue-saturation histogram of a region
// with its similarity, and a person re-identification network that turns a person's image into a unit
// vector compared by dot product. Boxes are truncated to whole pixels and clamped to the frame.
// Thread-safety: the free functions are pure; one embedder runs one image at a time.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "tracking/detector_set.h"

namespace kovtan::reacquire {

std::string REID_PATH();

class PersonReIDNet : public PersonReID {
 public:
  static constexpr int kInputWidth = 128, kInputHeight = 256;

  // A missing file (or a folder) makes an unavailable embedder; a file the reader refuses throws
  // cv::Exception; one that breaks the contract of models/README.md ("Person re-identification") throws
  // models::ModelContractError naming the file.
  explicit PersonReIDNet(const std::string& model_path = REID_PATH());

  bool available() const override { return available_; }
  std::optional<Embedding> embed(const cv::Mat& frame_bgr, const std::array<double, 4>& box_px) override;

 private:
  bool available_ = false;
  cv::dnn::Net net_;
};

std::shared_ptr<PersonReIDNet> load_person_reid(const std::string& model_path = "");

// Dot product of two embeddings; absent when either is.
std::optional<double> reid_similarity(const std::optional<Embedding>& a, const std::optional<Embedding>& b);

// 30 × 32 hue-saturation histogram of the region, min-max scaled to 0..1; absent under 4 px either way.
std::optional<cv::Mat> appearance_histogram(const cv::Mat& frame_bgr, const std::array<double, 4>& box_px);

// 1 − Bhattacharyya distance, at least 0; absent when either is.
std::optional<double> appearance_similarity(const std::optional<cv::Mat>& a, const std::optional<cv::Mat>& b);

}  // namespace kovtan::reacquire
