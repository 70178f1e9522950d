// The person segmenter on generated networks: loading, the mask's shape and values, the recursive smoothing
// and its reset, the threshold and the morphological clean-up. "segmenter_red" calls pure red a person at
// full 192 × 192 resolution; "segmenter_linear" gives each 4 × 4 cell its red level as the probability.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "common/model_contract.h"
#include "cutout/person_segmenter.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/model_script.h"
#include "support/test_paths.h"
#include "support/tiny_models.h"

namespace kovtan::cutout {
namespace {

namespace fs = std::filesystem;

const cv::Scalar kRed(0, 0, 255), kBlue(255, 0, 0);

cv::Mat filled(int h, int w, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

bool only_zeros_and_ones(const cv::Mat& m) {
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) {
      const float v = m.at<float>(r, c);
      if (v != 0.0f && v != 1.0f) return false;
    }
  }
  return true;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(PersonSegmenter, Loading) {
  const std::string red = testing::tiny_model("segmenter_red");
  const std::string bytes = testing::read_whole_file(red);
  EXPECT_FALSE(load_person_segmenter("/nonexistent/seg.onnx"));
  auto from_bytes = load_person_segmenter("/nonexistent/seg.onnx", bytes);
  ASSERT_TRUE(from_bytes);
  EXPECT_TRUE(from_bytes->segment(filled(10, 10, kRed)).has_value());
  // Bytes that are no network are refused in the file's name, not with OpenCV's words alone.
  try {
    load_person_segmenter("/nonexistent/seg.onnx", std::string("not a network"));
    ADD_FAILURE() << "loaded";
  } catch (const models::ModelContractError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("/nonexistent/seg.onnx: the file must be an ONNX model", 0), 0u) << e.what();
  }
  EXPECT_TRUE(load_person_segmenter(red));

  // Without a path the models folder's person_segmenter.onnx is the file.
  const std::string dir = testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/segmenter-models");
  testing::ScopedEnv models("KOVTAN_MODELS_DIR", dir);
  EXPECT_EQ(PPHUMANSEG_PATH(), dir + "/person_segmenter.onnx");
  EXPECT_FALSE(load_person_segmenter());
  fs::copy_file(red, dir + "/person_segmenter.onnx");
  EXPECT_TRUE(load_person_segmenter());
  EXPECT_TRUE(load_person_segmenter(""));
  fs::remove_all(dir);
}

// Networks that each break one rule of the contract in models/README.md are refused at construction, from
// a file or from bytes (then named by the path handed beside them).
TEST(PersonSegmenter, BrokenNetworksAreRefusedNamingTheFileAndTheRule) {
  struct Case {
    std::string model;
    bool from_bytes;
    std::string rule;
  };
  const Case cases[] = {
      {"segmenter_breaks_input_size", false, "input 'data' must be [1, 3, 192, 192], not [1, 3, 256, 256]"},
      {"segmenter_breaks_channels", true,
       "the output must be [1, C, H, W] with channel 1 the person probability (C at least 2), not [1, 1, 192, 192]"},
      {"face_grid_dynamic", false, "the model must have 1 output, not 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string path = testing::tiny_model(c.model);
    const std::string named = c.from_bytes ? "/models/person_segmenter.onnx" : path;
    try {
      if (c.from_bytes) {
        load_person_segmenter(named, testing::read_whole_file(path));
      } else {
        load_person_segmenter(path);
      }
      ADD_FAILURE() << "accepted";
    } catch (const models::ModelContractError& e) {
      EXPECT_EQ(std::string(e.what()), named + ": " + c.rule + " (see \"Person segmenter\" in models/README.md)");
    }
  }
}

TEST(PersonSegmenter, UnavailableAnswersNothingAndKeepsNoState) {
  PersonSegmenter none("/nonexistent/seg.onnx");
  EXPECT_FALSE(none.available());
  EXPECT_FALSE(none.segment(filled(20, 30, kRed)).has_value());
  EXPECT_FALSE(none.segment(cv::Mat()).has_value());  // the frame is never looked at
  EXPECT_TRUE(none.prev_prob().empty());
}

TEST(PersonSegmenter, MaskHasTheInputsRowsAndColumns) {
  PersonSegmenter seg(testing::tiny_model("segmenter_red"));
  struct Case {
    int h, w;
  };
  for (const Case& c : std::vector<Case>{{37, 100}, {100, 37}, {12, 16}, {192, 192}, {360, 640}}) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w));
    seg.reset();
    cv::Mat frame = filled(c.h, c.w, kBlue);
    frame(cv::Rect(0, 0, c.w / 2, c.h)).setTo(kRed);
    const std::optional<cv::Mat> mask = seg.segment(frame);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->rows, c.h);
    EXPECT_EQ(mask->cols, c.w);
    EXPECT_EQ(mask->type(), CV_32F);
    EXPECT_TRUE(only_zeros_and_ones(*mask));
    EXPECT_EQ(mask->at<float>(c.h / 2, 1), 1.0f);        // red: person
    EXPECT_EQ(mask->at<float>(c.h / 2, c.w - 2), 0.0f);  // blue: background
  }
}

// Uniform frames whose red level is the probability (up to the network's float arithmetic).
cv::Mat red_level(int r) { return filled(96, 128, cv::Scalar(0, 0, r)); }

cv::Mat raw_prob(const std::string& model, const cv::Mat& frame) {
  PersonSegmenter fresh(model);
  fresh.segment(frame);
  return fresh.prev_prob().clone();
}

TEST(PersonSegmenter, SmoothingIsRecursiveAtTheNetworksResolution) {
  const std::string model = testing::tiny_model("segmenter_linear");
  const cv::Mat a = red_level(255), b = red_level(0), c = red_level(153);  // p = 1, 0, 0.6
  const cv::Mat raw_a = raw_prob(model, a), raw_b = raw_prob(model, b), raw_c = raw_prob(model, c);
  ASSERT_EQ(raw_a.size(), cv::Size(48, 48));

  PersonSegmenter seg(model);
  EXPECT_EQ(cv::countNonZero(*seg.segment(a)), 96 * 128);
  EXPECT_TRUE(same(seg.prev_prob(), raw_a));
  // 0.6 × 0 + 0.4 × 1 = 0.4: background, though the first frame was all person.
  EXPECT_EQ(cv::countNonZero(*seg.segment(b)), 0);
  const cv::Mat after_b = 0.6f * raw_b + (1.0f - 0.6f) * raw_a;
  EXPECT_TRUE(same(seg.prev_prob(), after_b));
  // 0.6 × 0.6 + 0.4 × 0.4 = 0.52: person. Blending with the second frame's raw map (0) would give 0.36.
  EXPECT_EQ(cv::countNonZero(*seg.segment(c)), 96 * 128);
  const cv::Mat after_c = 0.6f * raw_c + (1.0f - 0.6f) * after_b;
  EXPECT_TRUE(same(seg.prev_prob(), after_c));

  // A frame of another size goes on blending with the same history: its own 0.49 alone would be
  // background, 0.6 × 0.49 + 0.4 × 0.52 is a person.
  const cv::Mat small = filled(30, 50, cv::Scalar(0, 0, 125));
  const cv::Mat raw_small = raw_prob(model, small);
  EXPECT_EQ(cv::countNonZero(*seg.segment(small)), 30 * 50);
  EXPECT_TRUE(same(seg.prev_prob(), 0.6f * raw_small + (1.0f - 0.6f) * after_c));

  // After reset a frame gives what a fresh segmenter gives.
  seg.reset();
  EXPECT_TRUE(seg.prev_prob().empty());
  PersonSegmenter fresh(model);
  EXPECT_TRUE(same(*seg.segment(b), *fresh.segment(b)));
  EXPECT_TRUE(same(seg.prev_prob(), fresh.prev_prob()));
}

TEST(PersonSegmenter, ThresholdIsInclusive) {
  EXPECT_EQ(cv::countNonZero(_mask_from_prob(cv::Mat(48, 48, CV_32F, cv::Scalar(0.5f)), 20, 30)), 600);
  EXPECT_EQ(cv::countNonZero(_mask_from_prob(cv::Mat(48, 48, CV_32F, cv::Scalar(0.49999997f)), 20, 30)), 0);
}

TEST(PersonSegmenter, CleanUpOpensThenCloses) {
  PersonSegmenter seg(testing::tiny_model("segmenter_red"));
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;  // on a blue 192 × 192 frame, so no resizing is involved
    cv::Point probe;
    float expected;
  };
  const std::vector<Case> cases = {
      {"a 3 x 3 person blob vanishes", [](cv::Mat& f) { f(cv::Rect(50, 50, 3, 3)).setTo(kRed); }, {51, 51}, 0.0f},
      {"a stripe 3 px wide vanishes", [](cv::Mat& f) { f(cv::Rect(50, 0, 3, 192)).setTo(kRed); }, {51, 96}, 0.0f},
      {"a 9 x 9 person block stays", [](cv::Mat& f) { f(cv::Rect(50, 50, 9, 9)).setTo(kRed); }, {54, 54}, 1.0f},
      {"a 3 x 3 hole in a person is filled",
       [](cv::Mat& f) {
         f(cv::Rect(40, 40, 60, 60)).setTo(kRed);
         f(cv::Rect(69, 69, 3, 3)).setTo(kBlue);
       },
       {70, 70}, 1.0f},
      {"a 9 x 9 hole stays open",
       [](cv::Mat& f) {
         f(cv::Rect(40, 40, 60, 60)).setTo(kRed);
         f(cv::Rect(66, 66, 9, 9)).setTo(kBlue);
       },
       {70, 70}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seg.reset();
    cv::Mat frame = filled(192, 192, kBlue);
    c.draw(frame);
    const std::optional<cv::Mat> mask = seg.segment(frame);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->at<float>(c.probe), c.expected);
  }
}

}  // namespace
}  // namespace kovtan::cutout
