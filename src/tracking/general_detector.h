// The general object detector: an anchor-grid network over a 416 × 416 letterboxed input (strides 8, 16, 32
// and 64; 80 class scores and four 8-bin edge distributions per anchor), run through OpenCV's DNN module.
// Boxes come back in the frame's own pixels, highest confidence first, thinned by one class-blind
// non-maximum suppression and filtered by COCO class name.
// Thread-safety: a detector runs one frame at a time (the network holds its input); build one per thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "tracking/detector_set.h"

namespace kovtan::reacquire {

extern const std::array<const char*, 80> COCO_CLASSES;

// The detector's default model file in the models folder.
std::string NANODET_PATH();

// Rows of border above, columns left of the content, and the content's height and width in the square.
struct LetterboxScale {
  int top = 0, left = 0, newh = 0, neww = 0;
  bool operator==(const LetterboxScale&) const = default;
};

// The image fitted into target_h × target_w keeping its aspect ratio, black borders split with the odd
// pixel at the bottom or right. A side that would shrink below one pixel throws std::invalid_argument.
std::pair<cv::Mat, LetterboxScale> _letterbox(const cv::Mat& src_img, int target_h = 416, int target_w = 416);

// A letterbox box (x0, y0, x1, y1) in pixels of an original_h × original_w frame; non-square frames clamp
// the edges into the frame.
std::array<double, 4> _unletterbox(const std::array<double, 4>& bbox, int original_h, int original_w,
                                   const LetterboxScale& scale);

class GeneralDetectorNet : public GeneralReDetector {
 public:
  // model_bytes, when given, take precedence over model_path, which then only names the model in a refusal.
  // A missing file makes an unavailable detector; a network the reader refuses throws cv::Exception; one
  // that breaks the contract of models/README.md ("Person detector") throws models::ModelContractError.
  explicit GeneralDetectorNet(const std::string& model_path = NANODET_PATH(), double prob_threshold = 0.35,
                              double iou_threshold = 0.6, const std::optional<std::string>& model_bytes = std::nullopt);

  bool available() const override { return available_; }
  std::vector<DetectionBox> detect(const cv::Mat& frame_bgr,
                                   const std::vector<std::string>& class_filter = {"person"}) override;

  // The 1 × 3 × 416 × 416 input of a letterboxed RGB image.
  cv::Mat _pre_process(const cv::Mat& img_rgb) const;
  // Rows (x0, y0, x1, y1, confidence, class) in letterbox pixels, suppression order. Throws
  // std::runtime_error naming the output whose rows do not match its anchor grid.
  std::vector<std::array<double, 6>> _post_process(const std::vector<cv::Mat>& preds) const;

  const std::vector<std::vector<cv::Point2f>>& anchors_mlvl() const { return anchors_mlvl_; }

  static constexpr std::array<int, 4> strides = {8, 16, 32, 64};
  static constexpr int reg_max = 7;
  static constexpr int nms_pre = 1000;

 private:
  bool available_ = false;
  double prob_threshold_ = 0.35;
  double iou_threshold_ = 0.6;
  cv::dnn::Net net_;
  std::vector<std::vector<cv::Point2f>> anchors_mlvl_;
};

// An available detector from model_bytes or model_path (NANODET_PATH when empty), else absent.
std::shared_ptr<GeneralDetectorNet> load_general_detector(const std::string& model_path = "",
                                                          const std::optional<std::string>& model_bytes = std::nullopt);

}  // namespace kovtan::reacquire
