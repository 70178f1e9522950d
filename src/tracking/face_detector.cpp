#include "tracking/face_detector.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "common/model_contract.h"
#include "common/models.h"
#include "tracking/onnx_net.h"

namespace kovtan::reacquire {

namespace {

constexpr int kStrides[] = {8, 16, 32};
constexpr float kNmsThreshold = 0.3f;
constexpr int kTopK = 5000;
// The per-cell outputs of each stride, by name prefix, with their values per cell.
constexpr std::pair<const char*, int> kOutputs[] = {{"cls", 1}, {"obj", 1}, {"bbox", 4}, {"kps", 10}};

// What the detector feeds and reads (models/README.md, "Face detector"): one float input [1, 3, H, W] and,
// per stride s, outputs named cls_s, obj_s [1, N, 1], bbox_s [1, N, 4] and kps_s [1, N, 10].
void check_face_model(const models::ModelContract& contract, std::string_view bytes) {
  const models::OnnxSignature sig = contract.signature(bytes);
  contract.inputs(sig, {{"", models::kOnnxFloat, {1, 3, -1, -1}}});
  for (int s : kStrides) {
    for (const auto& [prefix, cols] : kOutputs) {
      const std::string name = std::string(prefix) + "_" + std::to_string(s);
      const models::OnnxTensorInfo* out = nullptr;
      for (const models::OnnxTensorInfo& o : sig.outputs) {
        if (o.name == name) out = &o;
      }
      if (!out) contract.refuse("the model must have an output named '" + name + "'");
      contract.declared(*out, {name, models::kOnnxFloat, {1, -1, cols}}, "output '" + name + "'");
    }
  }
}

// The output named `name` as rows of `cols` values, checked against the grid's cell count.
cv::Mat grid_rows(const models::ModelContract& contract, const std::vector<cv::Mat>& outs,
                  const std::vector<std::string>& names, const std::string& name, int cells, int cols) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) contract.refuse("the model must have an output named '" + name + "'");
  const cv::Mat& out = outs[static_cast<std::size_t>(it - names.begin())];
  if (out.type() != CV_32F || out.total() != static_cast<std::size_t>(cells) * cols) {
    contract.refuse("output '" + name + "' must hold " + std::to_string(cols) + " float values for each of the " +
                    std::to_string(cells) + " cells of its grid, not " + std::to_string(out.total()) + " values");
  }
  return cv::Mat(cells, cols, CV_32F, const_cast<uchar*>(out.data));
}

}  // namespace

std::string YUNET_PATH() {
  return (std::filesystem::path(models::models_dir()) / "face_detection_yunet_2023mar.onnx").string();
}

FaceDetectorNet::FaceDetectorNet(const std::string& model_path, double score_threshold)
    : model_path_(model_path), score_threshold_(score_threshold) {
  std::error_code ec;
  available_ = std::filesystem::is_regular_file(model_path, ec);
}

cv::Mat FaceDetectorNet::face_table(const cv::Mat& frame_bgr) const {
  if (frame_bgr.empty() || frame_bgr.type() != CV_8UC3) throw std::invalid_argument("face detection needs a BGR frame");
  // The file is read on every call, as the detector keeps nothing between calls.
  const models::ModelContract contract(model_path_, "Face detector");
  const std::string bytes = models::read_model_bytes(model_path_);
  cv::dnn::Net net = load_onnx_net(bytes, contract);
  check_face_model(contract, bytes);
  const int pad_w = (frame_bgr.cols + 31) / 32 * 32, pad_h = (frame_bgr.rows + 31) / 32 * 32;
  cv::Mat padded;
  cv::copyMakeBorder(frame_bgr, padded, 0, pad_h - frame_bgr.rows, 0, pad_w - frame_bgr.cols, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
  net.setInput(cv::dnn::blobFromImage(padded));
  std::vector<cv::Mat> outs;
  const std::vector<std::string> names = net.getUnconnectedOutLayersNames();
  net.forward(outs, names);

  std::vector<cv::Rect2d> rects;
  std::vector<float> scores;
  std::vector<std::array<float, 15>> rows;
  for (int s : kStrides) {
    const int cols = pad_w / s, grid_h = pad_h / s, cells = cols * grid_h;
    const std::string sfx = "_" + std::to_string(s);
    const cv::Mat cls = grid_rows(contract, outs, names, "cls" + sfx, cells, 1);
    const cv::Mat obj = grid_rows(contract, outs, names, "obj" + sfx, cells, 1);
    const cv::Mat box = grid_rows(contract, outs, names, "bbox" + sfx, cells, 4);
    const cv::Mat kps = grid_rows(contract, outs, names, "kps" + sfx, cells, 10);
    for (int r = 0; r < grid_h; ++r) {
      for (int c = 0; c < cols; ++c) {
        const int idx = r * cols + c;
        const float cl = std::clamp(cls.at<float>(idx), 0.f, 1.f);
        const float ob = std::clamp(obj.at<float>(idx), 0.f, 1.f);
        const float score = std::sqrt(cl * ob);
        const float* b = box.ptr<float>(idx);
        const float cx = (static_cast<float>(c) + b[0]) * static_cast<float>(s);
        const float cy = (static_cast<float>(r) + b[1]) * static_cast<float>(s);
        const float w = std::exp(b[2]) * static_cast<float>(s);
        const float h = std::exp(b[3]) * static_cast<float>(s);
        std::array<float, 15> row{};
        row[0] = cx - w / 2;
        row[1] = cy - h / 2;
        row[2] = w;
        row[3] = h;
        const float* k = kps.ptr<float>(idx);
        for (int p = 0; p < 5; ++p) {
          row[4 + 2 * p] = (k[2 * p] + static_cast<float>(c)) * static_cast<float>(s);
          row[5 + 2 * p] = (k[2 * p + 1] + static_cast<float>(r)) * static_cast<float>(s);
        }
        row[14] = score;
        rects.emplace_back(row[0], row[1], row[2], row[3]);
        scores.push_back(score);
        rows.push_back(row);
      }
    }
  }
  std::vector<int> keep;
  cv::dnn::NMSBoxes(rects, scores, static_cast<float>(score_threshold_), kNmsThreshold, keep, 1.f, kTopK);
  cv::Mat table(static_cast<int>(keep.size()), 15, CV_32F);
  for (std::size_t i = 0; i < keep.size(); ++i) {
    const auto& row = rows[static_cast<std::size_t>(keep[i])];
    std::copy(row.begin(), row.end(), table.ptr<float>(static_cast<int>(i)));
  }
  return table;
}

std::vector<DetectionBox> FaceDetectorNet::detect(const cv::Mat& frame_bgr) {
  if (!available_) return {};
  const cv::Mat table = face_table(frame_bgr);
  std::vector<DetectionBox> out;
  for (int i = 0; i < table.rows; ++i) {
    const float* r = table.ptr<float>(i);
    const float x1 = r[0] + r[2];
    const float y1 = r[1] + r[3];
    out.push_back(DetectionBox{r[0], r[1], x1, y1, r[14]});
  }
  return out;
}

}  // namespace kovtan::reacquire
