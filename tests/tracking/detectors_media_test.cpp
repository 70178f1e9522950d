// The detectors and the re-identification embedder running generated networks through cv::dnn.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/model_contract.h"
#include "support/tiny_models.h"
#include "tracking/face_detector.h"
#include "tracking/general_detector.h"
#include "tracking/person_reid.h"

namespace kovtan::reacquire {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 640 × 360 blue, a red square at x 60..219 and a green one at x 400..559, both y 100..259 (BGR).
cv::Mat two_squares() {
  cv::Mat f(360, 640, CV_8UC3, cv::Scalar(255, 0, 0));
  f(cv::Range(100, 260), cv::Range(60, 220)).setTo(cv::Scalar(0, 0, 255));
  f(cv::Range(100, 260), cv::Range(400, 560)).setTo(cv::Scalar(0, 255, 0));
  return f;
}

bool centred_in(const DetectionBox& b, double x0, double x1, double y0, double y1) {
  const double cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
  return cx > x0 && cx < x1 && cy > y0 && cy < y1;
}

TEST(GeneralDetector, AnchorsAndLoading) {
  const std::string path = testing::tiny_model("detector_grid");
  GeneralDetectorNet det(path);
  ASSERT_TRUE(det.available());
  const auto& grids = det.anchors_mlvl();
  ASSERT_EQ(grids.size(), 4u);
  EXPECT_EQ(grids[0].size(), 2704u);
  EXPECT_EQ(grids[0][1], cv::Point2f(11.5f, 3.5f));
  ASSERT_EQ(grids[3].size(), 36u);
  EXPECT_EQ(grids[3][0], cv::Point2f(31.5f, 31.5f));
  EXPECT_EQ(grids[3][35], cv::Point2f(351.5f, 351.5f));

  EXPECT_FALSE(load_general_detector("/nonexistent/model.onnx"));
  auto from_bytes = load_general_detector("/nonexistent/model.onnx", read_bytes(path));
  ASSERT_TRUE(from_bytes);
  EXPECT_FALSE(from_bytes->detect(two_squares()).empty());
  // Empty bytes are no network: refused in the file's name, not with OpenCV's words alone.
  EXPECT_THROW(load_general_detector("", std::string()), models::ModelContractError);
  GeneralDetectorNet missing("/nonexistent/model.onnx");
  EXPECT_TRUE(missing.detect(cv::Mat()).empty());  // never looks at the frame
}

TEST(GeneralDetector, ClassFilterAndOrder) {
  auto det = load_general_detector(testing::tiny_model("detector_grid"));
  ASSERT_TRUE(det);
  const cv::Mat frame = two_squares();
  const cv::Mat before = frame.clone();
  const auto persons = det->detect(frame, {"person"});
  ASSERT_FALSE(persons.empty());
  for (const auto& b : persons) EXPECT_TRUE(centred_in(b, 60, 220, 100, 260)) << b.x0 << "," << b.y0;
  EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);

  const auto both = det->detect(frame, {"person", "kite", "person"});
  std::size_t kites = 0;
  for (std::size_t i = 0; i < both.size(); ++i) {
    if (i) { EXPECT_GE(both[i - 1].score, both[i].score); }  // highest confidence first
    kites += centred_in(both[i], 400, 560, 100, 260);
    EXPECT_TRUE(centred_in(both[i], 60, 220, 100, 260) || centred_in(both[i], 400, 560, 100, 260));
    EXPECT_GE(both[i].x0, 0.0);
    EXPECT_LE(both[i].x1, 640.0);
  }
  EXPECT_EQ(both.size(), persons.size() + kites);
  EXPECT_GT(kites, 0u);
  EXPECT_EQ(det->detect(frame, {}).size(), both.size());
  EXPECT_EQ(det->detect(frame, {"unicorn"}).size(), both.size());
  EXPECT_TRUE(det->detect(cv::Mat(360, 640, CV_8UC3, cv::Scalar(255, 0, 0))).empty());  // nothing over 0.35
  EXPECT_TRUE(det->detect(cv::Mat(1, 2000, CV_8UC3, cv::Scalar(0, 0, 255))).empty());    // too flat to letterbox
}

// Class-score and distance outputs for the four levels, every score `base` and every edge distance
// `bins` strides: a whole bin taking all the weight, or below 1 a share of bin 1 beside bin 0.
std::vector<cv::Mat> canned(float base, double bins) {
  std::vector<cv::Mat> out;
  for (int s : {8, 16, 32, 64}) {
    const int n = (416 / s) * (416 / s);
    out.emplace_back(cv::Mat(n, 80, CV_32F, cv::Scalar(base)));
    cv::Mat dis(n, 32, CV_32F, cv::Scalar(-100.0f));
    for (int a = 0; a < n; ++a) {
      for (int e = 0; e < 4; ++e) {
        if (bins < 1) {
          dis.at<float>(a, e * 8) = static_cast<float>(std::log(1 - bins));
          dis.at<float>(a, e * 8 + 1) = static_cast<float>(std::log(bins));
        } else {
          dis.at<float>(a, e * 8 + static_cast<int>(bins)) = 0.0f;
        }
      }
    }
    out.push_back(dis);
  }
  return out;
}

TEST(GeneralDetector, PostProcessing) {
  GeneralDetectorNet det(testing::tiny_model("detector_grid"));
  // Stride 8 only, every anchor a tiny box with a rising score: the 1000 best anchors alone survive.
  std::vector<cv::Mat> preds = canned(0.0f, 0.1);
  for (int a = 0; a < 2704; ++a) preds[0].at<float>(a, 5) = 0.4f + 0.5f * static_cast<float>(a) / 2704;
  auto rows = det._post_process(preds);
  ASSERT_EQ(rows.size(), 1000u);
  for (const auto& r : rows) {
    EXPECT_GE(r[1], 8.0 * (1704 / 52));  // anchors 1704… lie from grid row 32 down
    EXPECT_EQ(r[5], 5.0);
  }
  EXPECT_TRUE(det._post_process(canned(0.3f, 1)).empty());

  // A person box at stride 32 under a higher-scoring car box at stride 16 (IoU 0.62): only the car stays.
  preds = canned(0.0f, 0);
  const int a32 = 2 * 13 + 2, a16 = 4 * 26 + 4;  // centres (79.5, 79.5) and (71.5, 71.5)
  preds[4].at<float>(a32, 0) = 0.9f;
  preds[2].at<float>(a16, 2) = 0.95f;
  for (int e = 0; e < 4; ++e) {
    preds[5].at<float>(a32, e * 8) = -100.0f;
    preds[5].at<float>(a32, e * 8 + 1) = 0.0f;  // 32 px each way
    preds[3].at<float>(a16, e * 8) = -100.0f;
    preds[3].at<float>(a16, e * 8 + 2) = 0.0f;  // 32 px each way
  }
  rows = det._post_process(preds);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][5], 2.0);
  EXPECT_NEAR(rows[0][0], 39.5, 1e-9);
  EXPECT_NEAR(rows[0][3], 103.5, 1e-9);

  preds = canned(0.0f, 0);
  preds[6] = cv::Mat(35, 80, CV_32F, cv::Scalar(0));
  EXPECT_THROW(det._post_process(preds), std::runtime_error);
}

TEST(FaceDetector, FindsPaintedFaces) {
  const std::string model = testing::tiny_model("face_grid_dynamic");
  FaceDetectorNet faces(model);
  ASSERT_TRUE(faces.available());
  struct Case {
    int w, h;
    cv::Rect face;
  };
  for (const Case& c : {Case{320, 180, {96, 64, 64, 64}}, Case{400, 250, {224, 128, 64, 64}}}) {
    cv::Mat frame(c.h, c.w, CV_8UC3, cv::Scalar(90, 90, 90));
    frame(c.face).setTo(cv::Scalar(255, 0, 255));
    const cv::Mat table = faces.face_table(frame);
    const auto boxes = faces.detect(frame);
    ASSERT_FALSE(boxes.empty()) << c.w;
    ASSERT_EQ(static_cast<int>(boxes.size()), table.rows);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const float* row = table.ptr<float>(static_cast<int>(i));
      EXPECT_EQ(boxes[i].x1 - boxes[i].x0, static_cast<double>(row[0] + row[2]) - row[0]);
      EXPECT_EQ(boxes[i].score, static_cast<double>(row[14]));
      EXPECT_GT(boxes[i].score, 0.6);
      EXPECT_TRUE(centred_in(boxes[i], c.face.x, c.face.x + c.face.width, c.face.y, c.face.y + c.face.height));
    }
  }
  // A face at the frame's corner: its box reaches outside, unclipped.
  cv::Mat edge(180, 320, CV_8UC3, cv::Scalar(90, 90, 90));
  edge(cv::Rect(0, 0, 32, 32)).setTo(cv::Scalar(255, 0, 255));
  const auto boxes = faces.detect(edge);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_LT(boxes[0].x0, 0.0);
  EXPECT_LT(boxes[0].y0, 0.0);
  EXPECT_TRUE(faces.detect(cv::Mat(180, 320, CV_8UC3, cv::Scalar(90, 90, 90))).empty());
}

TEST(FaceDetector, MissingCorruptAndForeignModels) {
  EXPECT_FALSE(FaceDetectorNet("/nonexistent/face.onnx").available());
  EXPECT_FALSE(FaceDetectorNet(fs::temp_directory_path().string()).available());
  EXPECT_TRUE(FaceDetectorNet("/nonexistent/face.onnx").detect(cv::Mat()).empty());

  const fs::path dir = fs::temp_directory_path() / ("kovtan-face-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string corrupt = (dir / "face.onnx").string();
  std::ofstream(corrupt) << "not a network";
  FaceDetectorNet bad(corrupt);  // construction only looks at the file's existence
  EXPECT_TRUE(bad.available());
  const cv::Mat frame(64, 64, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_ANY_THROW(bad.detect(frame));
  FaceDetectorNet foreign(testing::tiny_model("detector_grid"));
  try {
    foreign.detect(cv::Mat(416, 416, CV_8UC3, cv::Scalar(0, 0, 0)));
    ADD_FAILURE() << "a network without the face outputs must fail";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cls_8"), std::string::npos) << e.what();
  }
  fs::remove_all(dir);
}

TEST(PersonReId, EmbeddingsFromTheNetwork) {
  auto reid = load_person_reid(testing::tiny_model("reid_pool"));
  ASSERT_TRUE(reid);
  cv::Mat frame(100, 100, CV_8UC3, cv::Scalar(200, 100, 50));  // BGR: r 50, g 100, b 200
  const auto e = reid->embed(frame, {10, 10, 40, 60});
  ASSERT_TRUE(e);
  const double r = (50 / 255.0 - 0.485) / 0.229, g = (100 / 255.0 - 0.456) / 0.224, b = (200 / 255.0 - 0.406) / 0.225;
  const double v[4] = {r, g, b, r + g + b + 0.5};
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
  ASSERT_EQ(e->size(), 4u);
  // The network averages 32768 pixels in single precision: agreement to 1e-3.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR((*e)[i], v[i] / n, 1e-3) << i;
  EXPECT_NEAR(*reid_similarity(e, e), 1.0, 1e-6);
  EXPECT_FALSE(reid_similarity(e, std::nullopt));

  EXPECT_FALSE(reid->embed(frame, {0, 0, 7, 50}));
  EXPECT_TRUE(reid->embed(frame, {0, 0, 8, 8}));
  EXPECT_FALSE(reid->embed(frame, {150, 0, 190, 50}));  // wholly outside
  EXPECT_FALSE(load_person_reid("/nonexistent/reid.onnx"));
  EXPECT_FALSE(PersonReIDNet("/nonexistent/reid.onnx").embed(frame, {0, 0, 50, 50}));
  auto zero = load_person_reid(testing::tiny_model("reid_zero"));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->embed(frame, {0, 0, 50, 50}));
}

// Each network breaks one rule of its contract in models/README.md: the loader (or, for the face detector,
// which reads its file on every call, the detection) refuses it naming the file, the rule and the section.
TEST(ModelContracts, BrokenNetworksAreRefusedNamingTheFileAndTheRule) {
  const cv::Mat frame(180, 320, CV_8UC3, cv::Scalar(90, 90, 90));
  struct Case {
    std::string model;
    std::function<void(const std::string& path)> load;
    std::string rule;
    std::string section;
  };
  const std::vector<Case> cases = {
      {"detector_breaks_output_order", [](const std::string& p) { load_general_detector(p); },
       "output 0 ('cls_pred_stride_16'; outputs are taken in the byte order of their names) must be the stride-8 "
       "class scores [1, 2704, 80], not [1, 676, 80]",
       "Person detector"},
      {"tiny_conv", [](const std::string& p) { load_general_detector("", read_bytes(p)); },
       "input 'input' must be [1, 3, 416, 416], not [1, 3, 8, 8]", "Person detector"},
      {"face_breaks_outputs", [&frame](const std::string& p) { FaceDetectorNet(p).detect(frame); },
       "the model must have an output named 'kps_8'", "Face detector"},
      {"reid_breaks_input_shape", [](const std::string& p) { load_person_reid(p); },
       "input 'input' must be [1, 3, 256, 128], not [1, 3, 128, 256]", "Person re-identification"},
      {"reid_pool", [](const std::string& p) { FaceDetectorNet(p).detect(cv::Mat(64, 64, CV_8UC3)); },
       "the model must have an output named 'cls_8'", "Face detector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string path = testing::tiny_model(c.model);
    // Bytes handed over without a path are named by the default file they stand for.
    const std::string named = c.model == "tiny_conv" ? NANODET_PATH() : path;
    try {
      c.load(path);
      ADD_FAILURE() << "accepted";
    } catch (const models::ModelContractError& e) {
      EXPECT_EQ(std::string(e.what()), named + ": " + c.rule + " (see \"" + c.section + "\" in models/README.md)");
    }
  }
  // The stand-ins that keep their contracts load.
  EXPECT_TRUE(load_general_detector(testing::tiny_model("detector_grid")));
  EXPECT_TRUE(load_person_reid(testing::tiny_model("reid_pool")));
  EXPECT_TRUE(FaceDetectorNet(testing::tiny_model("face_grid_320x192")).detect(frame).empty());
}

}  // namespace
}  // namespace kovtan::reacquire
