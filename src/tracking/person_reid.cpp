#include "tracking/person_reid.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "common/model_contract.h"
#include "common/models.h"
#include "tracking/onnx_net.h"

namespace kovtan::reacquire {

namespace {

// The region's crop after truncating the box toward zero and clamping it to the frame, if at least
// min_side pixels each way.
std::optional<cv::Mat> crop(const cv::Mat& frame, const std::array<double, 4>& box, int min_side) {
  auto trunc = [](double v) {
    if (!std::isfinite(v)) return v < 0 ? -1e9 : 1e9;
    return std::clamp(std::trunc(v), -1e9, 1e9);
  };
  const int x0 = std::max(0, static_cast<int>(trunc(box[0])));
  const int y0 = std::max(0, static_cast<int>(trunc(box[1])));
  const int x1 = std::min(frame.cols, static_cast<int>(trunc(box[2])));
  const int y1 = std::min(frame.rows, static_cast<int>(trunc(box[3])));
  if (x1 - x0 < min_side || y1 - y0 < min_side) return std::nullopt;
  return frame(cv::Range(y0, y1), cv::Range(x0, x1));
}

}  // namespace

std::string REID_PATH() { return (std::filesystem::path(models::models_dir()) / "person_reid_youtu.onnx").string(); }

PersonReIDNet::PersonReIDNet(const std::string& model_path) {
  std::error_code ec;
  available_ = std::filesystem::is_regular_file(model_path, ec);
  if (!available_) return;
  // What the embedder feeds and reads (models/README.md, "Person re-identification"): one float input
  // [1, 3, 256, 128] and one output, the feature vector.
  const std::string bytes = models::read_model_bytes(model_path);
  const models::ModelContract contract(model_path, "Person re-identification");
  net_ = load_onnx_net(bytes, contract);
  const models::OnnxSignature sig = contract.signature(bytes);
  contract.inputs(sig, {{"", models::kOnnxFloat, {1, 3, kInputHeight, kInputWidth}}});
  contract.output_count(sig, 1);
}

std::optional<Embedding> PersonReIDNet::embed(const cv::Mat& frame_bgr, const std::array<double, 4>& box_px) {
  if (!available_) return std::nullopt;
  const std::optional<cv::Mat> region = crop(frame_bgr, box_px, 8);
  if (!region) return std::nullopt;
  cv::Mat resized, rgb, f;
  cv::resize(*region, resized, cv::Size(kInputWidth, kInputHeight), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
  rgb.convertTo(f, CV_32F, 1.0 / 255.0);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
  std::vector<cv::Mat> planes;
  cv::split(f, planes);
  for (int c = 0; c < 3; ++c) planes[c] = (planes[c] - mean[c]) / stdev[c];
  cv::merge(planes, f);
  net_.setInput(cv::dnn::blobFromImage(f));
  const cv::Mat out = net_.forward();
  const cv::Mat flat = out.reshape(1, 1);
  Embedding v(flat.begin<float>(), flat.end<float>());
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  norm = std::sqrt(norm);
  if (norm < 1e-09) return std::nullopt;
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

std::shared_ptr<PersonReIDNet> load_person_reid(const std::string& model_path) {
  auto r = std::make_shared<PersonReIDNet>(model_path.empty() ? REID_PATH() : model_path);
  return r->available() ? r : nullptr;
}

std::optional<double> reid_similarity(const std::optional<Embedding>& a, const std::optional<Embedding>& b) {
  if (!a || !b) return std::nullopt;
  if (a->size() != b->size()) throw std::invalid_argument("embeddings of different lengths");
  double dot = 0;
  for (std::size_t i = 0; i < a->size(); ++i) dot += static_cast<double>((*a)[i]) * (*b)[i];
  return dot;
}

std::optional<cv::Mat> appearance_histogram(const cv::Mat& frame_bgr, const std::array<double, 4>& box_px) {
  const std::optional<cv::Mat> region = crop(frame_bgr, box_px, 4);
  if (!region) return std::nullopt;
  cv::Mat hsv, hist;
  cv::cvtColor(*region, hsv, cv::COLOR_BGR2HSV);
  const int channels[] = {0, 1};
  const int bins[] = {30, 32};
  const float hue[] = {0, 180}, sat[] = {0, 256};
  const float* ranges[] = {hue, sat};
  cv::calcHist(&hsv, 1, channels, cv::Mat(), hist, 2, bins, ranges);
  cv::normalize(hist, hist, 0, 1, cv::NORM_MINMAX);
  return hist;
}

std::optional<double> appearance_similarity(const std::optional<cv::Mat>& a, const std::optional<cv::Mat>& b) {
  if (!a || !b) return std::nullopt;
  const double d = cv::compareHist(*a, *b, cv::HISTCMP_BHATTACHARYYA);
  return std::max(0.0, 1.0 - d);
}

}  // namespace kovtan::reacquire
