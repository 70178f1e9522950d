#include "tracking/general_detector.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string_view>

#include <opencv2/imgproc.hpp>

#include "common/model_contract.h"
#include "tracking/onnx_net.h"
#include "common/models.h"

namespace kovtan::reacquire {

const std::array<const char*, 80> COCO_CLASSES = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush"};

namespace {

constexpr int kInput = 416;
const cv::Scalar kMean(103.53, 116.28, 123.675);
const cv::Scalar kStd(57.375, 57.12, 58.395);

bool regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// A network output as rows × columns, a leading axis of one dropped.
cv::Mat as_rows(const cv::Mat& out, int cols, const std::string& what) {
  std::vector<int> dims(out.size.p, out.size.p + out.dims);
  if (dims.size() == 3 && dims[0] == 1) dims.erase(dims.begin());
  if (dims.size() != 2 || dims[1] != cols || out.type() != CV_32F) {
    throw std::runtime_error("detector output " + what + " does not have rows of " + std::to_string(cols) + " values");
  }
  return cv::Mat(dims[0], dims[1], CV_32F, const_cast<uchar*>(out.data)).clone();
}

// What the detector feeds and reads (models/README.md, "Person detector"): one float input
// [1, 3, 416, 416] and eight outputs which, in the order OpenCV lists them (by name), alternate the class
// scores [1, N, 80] and the edge distributions [1, N, 32] of strides 8, 16, 32 and 64. The shapes are
// taken from one run on a blank input, as the detector will read them.
void check_detector_model(std::string_view bytes, const std::string& file, cv::dnn::Net& net,
                          const std::vector<std::vector<cv::Point2f>>& anchors) {
  const models::ModelContract contract(file, "Person detector");
  const models::OnnxSignature sig = contract.signature(bytes);
  contract.inputs(sig, {{"", models::kOnnxFloat, {1, 3, kInput, kInput}}});
  contract.output_count(sig, 8);
  const std::vector<std::string> names = net.getUnconnectedOutLayersNames();
  std::vector<cv::Mat> outs;
  try {
    net.setInput(cv::Mat(std::vector<int>{1, 3, kInput, kInput}, CV_32F, cv::Scalar(0)));
    net.forward(outs, names);
  } catch (const cv::Exception& e) {
    contract.refuse("the model must run on a [1, 3, 416, 416] input; OpenCV says: " + e.msg);
  }
  if (outs.size() != 8) contract.refuse("OpenCV must find 8 outputs, not " + std::to_string(outs.size()));
  for (size_t i = 0; i < 8; ++i) {
    const int stride = GeneralDetectorNet::strides[i / 2];
    const int64_t n = static_cast<int64_t>(anchors[i / 2].size());
    const bool scores = i % 2 == 0;
    const int64_t cols = scores ? 80 : 4 * (GeneralDetectorNet::reg_max + 1);
    std::vector<int64_t> dims(outs[i].size.p, outs[i].size.p + outs[i].dims);
    if (dims.size() == 3 && dims[0] == 1) dims.erase(dims.begin());
    if (dims != std::vector<int64_t>{n, cols}) {
      std::vector<int64_t> seen(outs[i].size.p, outs[i].size.p + outs[i].dims);
      contract.refuse("output " + std::to_string(i) + " ('" + names[i] +
                      "'; outputs are taken in the byte order of their names) must be the stride-" +
                      std::to_string(stride) + (scores ? " class scores " : " edge distributions ") +
                      models::shape_text({1, n, cols}) + ", not " + models::shape_text(seen));
    }
  }
}

}  // namespace

std::string NANODET_PATH() { return (std::filesystem::path(models::models_dir()) / "nanodet_2022nov.onnx").string(); }

std::pair<cv::Mat, LetterboxScale> _letterbox(const cv::Mat& src_img, int th, int tw) {
  LetterboxScale s{0, 0, th, tw};
  const int h = src_img.rows, w = src_img.cols;
  cv::Mat out;
  if (h == w) {
    cv::resize(src_img, out, cv::Size(tw, th), 0, 0, cv::INTER_AREA);
    return {out, s};
  }
  const double hw_scale = static_cast<double>(h) / w;
  cv::Mat resized;
  if (hw_scale > 1) {
    s.neww = static_cast<int>(tw / hw_scale);
    if (s.neww < 1) throw std::invalid_argument("frame too narrow to letterbox");
    cv::resize(src_img, resized, cv::Size(s.neww, s.newh), 0, 0, cv::INTER_AREA);
    s.left = static_cast<int>((tw - s.neww) * 0.5);
    cv::copyMakeBorder(resized, out, 0, 0, s.left, tw - s.neww - s.left, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  } else {
    s.newh = static_cast<int>(th * hw_scale);
    if (s.newh < 1) throw std::invalid_argument("frame too flat to letterbox");
    cv::resize(src_img, resized, cv::Size(s.neww, s.newh), 0, 0, cv::INTER_AREA);
    s.top = static_cast<int>((th - s.newh) * 0.5);
    cv::copyMakeBorder(resized, out, s.top, th - s.newh - s.top, 0, 0, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  }
  return {out, s};
}

std::array<double, 4> _unletterbox(const std::array<double, 4>& bbox, int original_h, int original_w,
                                   const LetterboxScale& scale) {
  const double h = original_h, w = original_w;
  if (h == w) {
    const double r = h / scale.newh;
    return {bbox[0] * r, bbox[1] * r, bbox[2] * r, bbox[3] * r};
  }
  const double ratioh = h / scale.newh, ratiow = w / scale.neww;
  return {std::max((bbox[0] - scale.left) * ratiow, 0.0), std::max((bbox[1] - scale.top) * ratioh, 0.0),
          std::min((bbox[2] - scale.left) * ratiow, w), std::min((bbox[3] - scale.top) * ratioh, h)};
}

GeneralDetectorNet::GeneralDetectorNet(const std::string& model_path, double prob_threshold, double iou_threshold,
                                       const std::optional<std::string>& model_bytes) {
  available_ = model_bytes.has_value() || regular_file(model_path);
  if (!available_) return;
  prob_threshold_ = prob_threshold;
  iou_threshold_ = iou_threshold;
  // With bytes the path is never read: it only names the model in a refusal.
  const std::string file_bytes = model_bytes ? std::string() : models::read_model_bytes(model_path);
  const std::string_view bytes = model_bytes ? std::string_view(*model_bytes) : std::string_view(file_bytes);
  net_ = load_onnx_net(bytes, models::ModelContract(model_path, "Person detector"));
  for (int s : strides) {
    std::vector<cv::Point2f> grid;
    const int rows = kInput / s, cols = kInput / s;
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        grid.emplace_back(static_cast<float>(j * s + 0.5 * (s - 1)), static_cast<float>(i * s + 0.5 * (s - 1)));
      }
    }
    anchors_mlvl_.push_back(std::move(grid));
  }
  check_detector_model(bytes, model_path, net_, anchors_mlvl_);
}

cv::Mat GeneralDetectorNet::_pre_process(const cv::Mat& img_rgb) const {
  cv::Mat f;
  img_rgb.convertTo(f, CV_32F);
  std::vector<cv::Mat> planes;
  cv::split(f, planes);
  for (int c = 0; c < 3 && c < static_cast<int>(planes.size()); ++c) {
    planes[c] = (planes[c] - static_cast<float>(kMean[c])) / static_cast<float>(kStd[c]);
  }
  cv::merge(planes, f);
  return cv::dnn::blobFromImage(f);
}

std::vector<std::array<double, 6>> GeneralDetectorNet::_post_process(const std::vector<cv::Mat>& preds) const {
  std::vector<cv::Rect2d> rects;
  std::vector<std::array<double, 4>> corners;
  std::vector<float> confidences;
  std::vector<int> classes;
  const std::size_t levels = std::min({strides.size(), preds.size() / 2, anchors_mlvl_.size()});
  for (std::size_t lvl = 0; lvl < levels; ++lvl) {
    const int s = strides[lvl];
    const std::vector<cv::Point2f>& anchors = anchors_mlvl_[lvl];
    const cv::Mat cls = as_rows(preds[2 * lvl], 80, "#" + std::to_string(2 * lvl));
    const cv::Mat dis = as_rows(preds[2 * lvl + 1], 4 * (reg_max + 1), "#" + std::to_string(2 * lvl + 1));
    const int n = static_cast<int>(anchors.size());
    if (cls.rows != n || dis.rows != n) {
      throw std::runtime_error("detector output #" + std::to_string(2 * lvl) + " does not match the stride " +
                               std::to_string(s) + " anchor grid");
    }
    std::vector<int> keep(static_cast<std::size_t>(n));
    std::iota(keep.begin(), keep.end(), 0);
    std::vector<float> best(static_cast<std::size_t>(n));
    for (int a = 0; a < n; ++a) {
      const float* row = cls.ptr<float>(a);
      best[static_cast<std::size_t>(a)] = *std::max_element(row, row + 80);
    }
    if (n > nms_pre) {
      std::stable_sort(keep.begin(), keep.end(), [&](int a, int b) { return best[a] > best[b]; });
      keep.resize(nms_pre);
    }
    for (int a : keep) {
      const float* bins = dis.ptr<float>(a);
      double d[4];
      for (int e = 0; e < 4; ++e) {
        const float* v = bins + e * (reg_max + 1);
        const float m = *std::max_element(v, v + reg_max + 1);
        double sum = 0, expect = 0;
        for (int k = 0; k <= reg_max; ++k) {
          const double p = std::exp(static_cast<double>(v[k] - m));
          sum += p;
          expect += k * p;
        }
        d[e] = expect / sum * s;
      }
      const cv::Point2f c = anchors[static_cast<std::size_t>(a)];
      const double x0 = std::clamp(c.x - d[0], 0.0, static_cast<double>(kInput));
      const double y0 = std::clamp(c.y - d[1], 0.0, static_cast<double>(kInput));
      const double x1 = std::clamp(c.x + d[2], 0.0, static_cast<double>(kInput));
      const double y1 = std::clamp(c.y + d[3], 0.0, static_cast<double>(kInput));
      const float* row = cls.ptr<float>(a);
      const int k = static_cast<int>(std::max_element(row, row + 80) - row);
      corners.push_back({x0, y0, x1, y1});
      rects.emplace_back(x0, y0, x1 - x0, y1 - y0);
      confidences.push_back(row[k]);
      classes.push_back(k);
    }
  }
  std::vector<int> indices;
  cv::dnn::NMSBoxes(rects, confidences, static_cast<float>(prob_threshold_), static_cast<float>(iou_threshold_), indices);
  std::vector<std::array<double, 6>> out;
  for (int i : indices) {
    const auto& b = corners[static_cast<std::size_t>(i)];
    out.push_back({b[0], b[1], b[2], b[3], confidences[static_cast<std::size_t>(i)],
                   static_cast<double>(classes[static_cast<std::size_t>(i)])});
  }
  return out;
}

std::vector<DetectionBox> GeneralDetectorNet::detect(const cv::Mat& frame_bgr, const std::vector<std::string>& class_filter) {
  if (!available_) return {};
  const int h = frame_bgr.rows, w = frame_bgr.cols;
  cv::Mat rgb;
  cv::cvtColor(frame_bgr, rgb, cv::COLOR_BGR2RGB);
  std::pair<cv::Mat, LetterboxScale> boxed;
  try {
    boxed = _letterbox(rgb, kInput, kInput);
  } catch (const std::invalid_argument&) {
    return {};  // too elongated to hold anything at the network's scale
  }
  net_.setInput(_pre_process(boxed.first));
  std::vector<cv::Mat> outs;
  net_.forward(outs, net_.getUnconnectedOutLayersNames());
  const auto table = _post_process(outs);
  std::set<int> wanted;
  for (const std::string& name : class_filter) {
    for (int k = 0; k < 80; ++k) {
      if (name == COCO_CLASSES[static_cast<std::size_t>(k)]) wanted.insert(k);
    }
  }
  std::vector<DetectionBox> boxes;
  for (const auto& row : table) {
    if (!wanted.empty() && !wanted.count(static_cast<int>(row[5]))) continue;
    const auto b = _unletterbox({row[0], row[1], row[2], row[3]}, h, w, boxed.second);
    boxes.push_back(DetectionBox{b[0], b[1], b[2], b[3], row[4]});
  }
  return boxes;
}

std::shared_ptr<GeneralDetectorNet> load_general_detector(const std::string& model_path,
                                                          const std::optional<std::string>& model_bytes) {
  auto det = std::make_shared<GeneralDetectorNet>(model_path.empty() ? NANODET_PATH() : model_path, 0.35, 0.6, model_bytes);
  return det->available() ? det : nullptr;
}

}  // namespace kovtan::reacquire
