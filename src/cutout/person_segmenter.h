// The person segmenter: one frame in, a person mask out (the frame's rows and columns, 32-bit floats, 1.0
// person and 0.0 background). A fixed ONNX network runs through OpenCV's DNN module at 192 × 192; its person
// probabilities are smoothed over successive frames at the network's resolution, scaled back to the frame,
// thresholded at 0.5 and cleaned with a 5 × 5 elliptical opening followed by a closing.
// Network contract: input 1 × 3 × 192 × 192 floats, RGB, each value (v / 255 − 0.5) / 0.5; default output's
// batch 0, channel 1 a 2-D map of person probabilities in 0..1 at any resolution.
// Thread-safety: a segmenter keeps the last frame's smoothed map; one render uses it at a time, on one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace kovtan::cutout {

// The default model file: the models folder's person_segmenter.onnx (read only when no bytes are given).
std::string PPHUMANSEG_PATH();

inline constexpr int INPUT_W = 192;
inline constexpr int INPUT_H = 192;
inline constexpr float MEAN = 0.5f;
inline constexpr float STD = 0.5f;
// Weight of the current frame in the smoothing; the previous smoothed map gets the rest.
inline constexpr float EMA_ALPHA = 0.6f;
// An upscaled probability at or above this counts as person.
inline constexpr float PROB_THRESHOLD = 0.5f;

// The 5 × 5 elliptical element of both clean-up passes, built once.
const cv::Mat& MORPH_KERNEL();

// A probability map (any resolution, 32-bit floats) scaled bilinearly to h × w, thresholded and cleaned:
// the mask of the last three steps of `segment`.
cv::Mat _mask_from_prob(const cv::Mat& person_prob, int h, int w);

class PersonSegmenter {
 public:
  // With `model_bytes` (an empty buffer counts) the network is read from them and the path is not looked
  // at (it names the model in a refusal). Otherwise a missing file at `model_path` leaves the segmenter
  // unavailable, which is not an error. A network the ONNX reader rejects throws cv::Exception; one that
  // breaks the contract of models/README.md ("Person segmenter") throws models::ModelContractError.
  explicit PersonSegmenter(const std::string& model_path = PPHUMANSEG_PATH(),
                           const std::optional<std::string>& model_bytes = std::nullopt);

  bool available() const { return available_; }
  // Forgets the smoothing history: the next frame is segmented as by a fresh segmenter.
  void reset() { _prev_prob.release(); }
  // The person mask of an 8-bit BGR image, or nullopt when the segmenter is unavailable (the frame is then
  // not looked at). Image-library errors propagate; the history changes only once the network has run.
  std::optional<cv::Mat> segment(const cv::Mat& frame_bgr);

  // The smoothed map of the last frame (empty without history); the segmenter's own copy.
  const cv::Mat& prev_prob() const { return _prev_prob; }

 private:
  bool available_ = false;
  cv::Mat _prev_prob;
  cv::dnn::Net net_;
};

// An available segmenter from `model_bytes`, else from `model_path` (PPHUMANSEG_PATH() when empty), or
// nullptr when neither is there. Reader errors propagate.
std::shared_ptr<PersonSegmenter> load_person_segmenter(const std::string& model_path = "",
                                                        const std::optional<std::string>& model_bytes = std::nullopt);

}  // namespace kovtan::cutout
