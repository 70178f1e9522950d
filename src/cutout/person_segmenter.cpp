#include "cutout/person_segmenter.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/model_contract.h"
#include "common/models.h"
#include "tracking/onnx_net.h"

namespace kovtan::cutout {

std::string PPHUMANSEG_PATH() { return models::model_path("person_segmenter"); }

const cv::Mat& MORPH_KERNEL() {
  static const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  return kernel;
}

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the segmenter feeds and reads (models/README.md, "Person segmenter"): one float input
// [1, 3, 192, 192] and one output, which must come back as [1, C >= 2, H, W] for a 192 x 192 input.
void check_segmenter_model(std::string_view bytes, const std::string& file, cv::dnn::Net& net) {
  const models::ModelContract contract(file, "Person segmenter");
  const models::OnnxSignature sig = contract.signature(bytes);
  contract.inputs(sig, {{"", models::kOnnxFloat, {1, 3, INPUT_H, INPUT_W}}});
  contract.output_count(sig, 1);
  cv::Mat out;
  try {
    net.setInput(cv::Mat(std::vector<int>{1, 3, INPUT_H, INPUT_W}, CV_32F, cv::Scalar(0)));
    out = net.forward();
  } catch (const cv::Exception& e) {
    contract.refuse("the model must run on a [1, 3, 192, 192] input; OpenCV says: " + e.msg);
  }
  std::vector<int64_t> dims(out.size.p, out.size.p + out.dims);
  if (out.dims != 4 || dims[0] != 1 || dims[1] < 2) {
    contract.refuse("the output must be [1, C, H, W] with channel 1 the person probability (C at least 2), not " +
                    models::shape_text(dims));
  }
}

}  // namespace

PersonSegmenter::PersonSegmenter(const std::string& model_path, const std::optional<std::string>& model_bytes) {
  // With bytes the path is never read: it only names the model in a refusal.
  if (!model_bytes && !is_regular_file(model_path)) return;
  available_ = true;
  const std::string file_bytes = model_bytes ? std::string() : models::read_model_bytes(model_path);
  const std::string_view bytes = model_bytes ? std::string_view(*model_bytes) : std::string_view(file_bytes);
  net_ = reacquire::load_onnx_net(bytes, models::ModelContract(model_path, "Person segmenter"));
  check_segmenter_model(bytes, model_path, net_);
}

cv::Mat _mask_from_prob(const cv::Mat& person_prob, int h, int w) {
  cv::Mat upscaled;
  cv::resize(person_prob, upscaled, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  cv::Mat binary;
  cv::compare(upscaled, PROB_THRESHOLD, binary, cv::CMP_GE);  // 255 or 0, 8-bit
  cv::Mat opened, cleaned;
  cv::morphologyEx(binary, opened, cv::MORPH_OPEN, MORPH_KERNEL());
  cv::morphologyEx(opened, cleaned, cv::MORPH_CLOSE, MORPH_KERNEL());
  cv::Mat mask;
  cleaned.convertTo(mask, CV_32F, 1.0 / 255.0);
  return mask;
}

std::optional<cv::Mat> PersonSegmenter::segment(const cv::Mat& frame_bgr) {
  if (!available_) return std::nullopt;
  const int h = frame_bgr.rows, w = frame_bgr.cols;
  cv::Mat rgb, resized, normed;
  cv::cvtColor(frame_bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, resized, cv::Size(INPUT_W, INPUT_H), 0, 0, cv::INTER_LINEAR);
  resized.convertTo(normed, CV_32F);
  for (int r = 0; r < normed.rows; ++r) {
    float* v = normed.ptr<float>(r);
    for (int i = 0; i < normed.cols * 3; ++i) v[i] = (v[i] / 255.0f - MEAN) / STD;
  }
  const cv::Mat blob = cv::dnn::blobFromImage(normed);
  net_.setInput(blob);
  const cv::Mat out = net_.forward();
  if (out.dims != 4 || out.size[0] < 1 || out.size[1] < 2) {
    throw cv::Exception(cv::Error::StsBadSize, "the person segmentation network's output is not 1 x 2 x H x W",
                        "segment", __FILE__, __LINE__);
  }
  // Batch 0, channel 1, copied so that the history never aliases the network's reusable output buffer.
  cv::Mat person_prob =
      cv::Mat(out.size[2], out.size[3], CV_32F, const_cast<float*>(out.ptr<float>(0, 1))).clone();
  if (!_prev_prob.empty()) {
    if (_prev_prob.size() != person_prob.size()) {
      throw cv::Exception(cv::Error::StsUnmatchedSizes, "the person segmentation network's output changed size",
                          "segment", __FILE__, __LINE__);
    }
    for (int r = 0; r < person_prob.rows; ++r) {
      float* cur = person_prob.ptr<float>(r);
      const float* prev = _prev_prob.ptr<float>(r);
      for (int c = 0; c < person_prob.cols; ++c) cur[c] = EMA_ALPHA * cur[c] + (1.0f - EMA_ALPHA) * prev[c];
    }
  }
  _prev_prob = person_prob;
  return _mask_from_prob(person_prob, h, w);
}

std::shared_ptr<PersonSegmenter> load_person_segmenter(const std::string& model_path,
                                                        const std::optional<std::string>& model_bytes) {
  auto seg = std::make_shared<PersonSegmenter>(model_path.empty() ? PPHUMANSEG_PATH() : model_path, model_bytes);
  if (!seg->available()) return nullptr;
  return seg;
}

}  // namespace kovtan::cutout
