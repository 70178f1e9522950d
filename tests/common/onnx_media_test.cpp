// The test harness's generated inputs, checked against the real tools: tiny ONNX models that both inference
// stacks load and compute correctly (this also proves their installs), and lavfi media fixtures that hold
// what their names promise.
#include <onnxruntime_cxx_api.h>
#include <opencv2/dnn.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/media_fixtures.h"
#include "support/tiny_models.h"

namespace kovtan::testing {
namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// tiny_conv: 3x3 Conv (2 filters, pads 1) then Relu on [1,3,8,8]; weights and bias as make_models.py states.
constexpr int kChannels = 3, kFilters = 2, kSide = 8;

double weight(int o, int c, int kh, int kw) { return (o * 27 + c * 9 + kh * 3 + kw - 27) / 32.0; }
constexpr double kBias[kFilters] = {0.5, -0.25};

// Mixed signs, so Relu clips some outputs and passes others.
std::vector<float> known_input() {
  std::vector<float> x(kChannels * kSide * kSide);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((static_cast<int>(i * 7) % 23 - 11) / 8.0);
  return x;
}

std::vector<double> hand_computed(const std::vector<float>& x) {
  std::vector<double> out(kFilters * kSide * kSide);
  for (int o = 0; o < kFilters; ++o) {
    for (int y = 0; y < kSide; ++y) {
      for (int xx = 0; xx < kSide; ++xx) {
        double sum = kBias[o];
        for (int c = 0; c < kChannels; ++c) {
          for (int kh = 0; kh < 3; ++kh) {
            for (int kw = 0; kw < 3; ++kw) {
              int iy = y + kh - 1, ix = xx + kw - 1;
              if (iy < 0 || iy >= kSide || ix < 0 || ix >= kSide) continue;  // zero padding
              sum += weight(o, c, kh, kw) * x[(c * kSide + iy) * kSide + ix];
            }
          }
        }
        out[(o * kSide + y) * kSide + xx] = std::max(sum, 0.0);
      }
    }
  }
  return out;
}

std::vector<float> run_onnxruntime(const std::string& model_bytes, std::vector<float> input) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tiny_conv");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, model_bytes.data(), model_bytes.size(), options);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {1, kChannels, kSide, kSide};
  Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
  const char* input_names[] = {"input"};
  const char* output_names[] = {"output"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
  auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{1, kFilters, kSide, kSide}));
  const float* data = outputs[0].GetTensorData<float>();
  return {data, data + info.GetElementCount()};
}

std::vector<float> run_opencv(const std::string& model_path, std::vector<float> input) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model_path);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int shape[] = {1, kChannels, kSide, kSide};
  net.setInput(cv::Mat(4, shape, CV_32F, input.data()), "input");
  cv::Mat out = net.forward("output");
  EXPECT_EQ(out.dims, 4);
  EXPECT_EQ(out.total(), static_cast<std::size_t>(kFilters * kSide * kSide));
  const float* data = out.ptr<float>();
  return {data, data + out.total()};
}

TEST(OnnxTinyModel, BothRuntimesMatchAHandComputation) {
  const std::string path = tiny_model("tiny_conv");
  const auto input = known_input();
  const auto expected = hand_computed(input);
  int clipped = 0;
  for (double v : expected) clipped += v == 0.0;
  ASSERT_GT(clipped, 0) << "the input must make Relu clip somewhere";
  ASSERT_LT(clipped, static_cast<int>(expected.size())) << "and pass something elsewhere";

  const struct {
    const char* runtime;
    std::vector<float> got;
  } results[] = {
      {"ONNX Runtime", run_onnxruntime(read_bytes(path), input)},
      {"OpenCV DNN", run_opencv(path, input)},
  };
  for (const auto& r : results) {
    ASSERT_EQ(r.got.size(), expected.size()) << r.runtime;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(r.got[i], expected[i], 1e-5) << r.runtime << " at output index " << i;
    }
  }
}

TEST(OnnxTinyModel, UnknownModelFailsWithTheScriptsWords) {
  try {
    tiny_model("no_such_model");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("unknown model no_such_model"), std::string::npos) << e.what();
  }
  EXPECT_THROW(tiny_model("../tiny_conv"), std::invalid_argument);
}

struct FixtureCase {
  const char* name;
  double duration_s;
  int width, height;
  double fps;  // < 0: not checked (a still image has only its demuxer's nominal rate)
  int frames;
  const char* vcodec;  // "" for no video
  const char* pix_fmt;
  const char* acodec;  // "" for no audio
  int sample_rate, channels;
};

const FixtureCase kFixtures[] = {
    {"testsrc2_2s_320x240_30.mp4", 2.0, 320, 240, 30, 60, "h264", "yuv420p", "aac", 48000, 2},
    {"testsrc2_1s_640x360_25_silent.mp4", 1.0, 640, 360, 25, 25, "h264", "yuv420p", "", 0, 0},
    {"red_1s_320x240.mp4", 1.0, 320, 240, 30, 30, "h264", "yuv420p", "", 0, 0},
    {"sine_440_2s_48k.wav", 2.0, 0, 0, 0, 0, "", "", "pcm_s16le", 48000, 1},
    {"sine_1k_1s_16k_mono.wav", 1.0, 0, 0, 0, 0, "", "", "pcm_s16le", 16000, 1},
    {"alpha_1s_320x240.mov", 1.0, 320, 240, 30, 30, "qtrle", "argb", "", 0, 0},
    {"still_320x240.png", 0.0, 320, 240, -1, 1, "png", "rgb24", "", 0, 0},
};

void expect_probe_matches(const FixtureCase& c) {
  const std::string path = media_fixture(c.name);
  EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
  EXPECT_EQ(std::filesystem::path(path).filename(), c.name);
  EXPECT_EQ(media_fixture(c.name), path) << "a second use takes the cached file";

  const ProbeInfo info = probe(path);
  // AAC priming and container rounding stretch a duration by a frame or two at most.
  EXPECT_NEAR(info.duration_s, c.duration_s, 0.05);
  EXPECT_EQ(info.has_video, *c.vcodec != '\0');
  EXPECT_EQ(info.vcodec, c.vcodec);
  EXPECT_EQ(info.pix_fmt, c.pix_fmt);
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  if (c.fps >= 0) {
    EXPECT_DOUBLE_EQ(info.fps, c.fps);
  }
  EXPECT_EQ(info.frames, c.frames);
  EXPECT_EQ(info.has_audio, *c.acodec != '\0');
  EXPECT_EQ(info.acodec, c.acodec);
  EXPECT_EQ(info.sample_rate, c.sample_rate);
  EXPECT_EQ(info.channels, c.channels);
}

TEST(MediaFixtures, EachProbesAsItsNameSays) {
  for (const auto& c : kFixtures) {
    SCOPED_TRACE(c.name);
    expect_probe_matches(c);
  }
}

// The alpha fixture is only useful if its alpha really varies: transparent on the left, opaque on the right.
TEST(MediaFixtures, AlphaMovieHasATransparentToOpaqueRamp) {
  const std::string path = media_fixture("alpha_1s_320x240.mov");
  auto r = process::run({"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                         "argb", "-"},
                        60);
  ASSERT_EQ(r.returncode, 0) << r.err;
  ASSERT_EQ(r.out.size(), 320u * 240u * 4u);
  auto alpha_at = [&](int x, int y) { return static_cast<unsigned char>(r.out[(y * 320 + x) * 4]); };
  EXPECT_EQ(alpha_at(10, 120), 0);
  EXPECT_EQ(alpha_at(310, 120), 255);
  EXPECT_NEAR(alpha_at(160, 120), 127, 2);
}

TEST(MediaFixtures, FailuresCarryToolMessages) {
  try {
    custom_media_fixture("broken.mp4", {"-f", "lavfi", "-i", "nosuchsource=size=8x8"});
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("nosuchsource"), std::string::npos) << e.what();
  }
  EXPECT_THROW(media_fixture("not_in_the_table.mp4"), std::invalid_argument);

  EXPECT_THROW(probe(tiny_model("tiny_conv")), std::runtime_error) << "an ONNX file is not media";
}

TEST(MediaFixtures, CustomRecipesWithOneNameStayApart) {
  const std::string a =
      custom_media_fixture("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000:duration=0.5"});
  const std::string b =
      custom_media_fixture("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000:duration=0.25"});
  EXPECT_NE(a, b);
  EXPECT_NEAR(probe(a).duration_s, 0.5, 0.01);
  EXPECT_NEAR(probe(b).duration_s, 0.25, 0.01);
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(a).parent_path())) {
    EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace kovtan::testing
