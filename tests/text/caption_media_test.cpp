// The caption tool with real ffmpeg and ffprobe: probes of generated clips, the ffmpeg runner's error tail,
// captions burnt into a 3 s clip in three styles (pixels compared with the input's own frames), and no
// work files left behind by a success or by any of the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/fsutil.h"
#include "common/process.h"
#include "media_tools/transcription_provider.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "text/caption_media.h"
#include "text/caption_tool.h"
#include "text/transcript_cache.h"
#include "text_fixtures.h"

namespace kovtan::motion_graphics {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::custom_media_fixture;
using kovtan::testing::media_fixture;

std::string clip_3s() {
  return custom_media_fixture("captions_3s_640x360.mp4",
                              {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=3", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-preset",
                               "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

TEST(CaptionProbe, RealClips) {
  std::string ntsc = custom_media_fixture(
      "captions_ntsc_1s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001:duration=1", "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  struct Case {
    std::string path;
    double duration;
    int width, height;
    double fps;
  };
  const Case cases[] = {
      {media_fixture("testsrc2_2s_320x240_30.mp4"), 2.0, 320, 240, 30.0},
      {ntsc, 1.0, 320, 180, 29.97},
      {media_fixture("sine_440_2s_48k.wav"), 2.0, 1920, 1080, 30.0},  // no video stream
      {media_fixture("still_320x240.png"), 0.0, 320, 240, 25.0},      // no duration
  };
  for (const Case& c : cases) {
    std::optional<Json> info = _get_video_info(c.path);
    ASSERT_TRUE(info) << c.path;
    EXPECT_NEAR(info->at("duration").get<double>(), c.duration, 0.05) << c.path;
    EXPECT_EQ(info->at("width"), c.width) << c.path;
    EXPECT_EQ(info->at("height"), c.height) << c.path;
    EXPECT_EQ(info->at("fps").get<double>(), c.fps) << c.path;
  }
  EXPECT_FALSE(_get_video_info("/nonexistent/clip.mp4").has_value());
}

TEST(CaptionProbe, RunnerReportsTheTailOfStandardError) {
  Json ok = _run_ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=size=16x16",
                         "-frames:v", "1", "-f", "null", "-"});
  EXPECT_EQ(ok, Json::parse(R"({"success": true, "error": null})"));
  Json failed = _run_ffmpeg(
      {"/usr/bin/python3", "-c", "import sys; sys.stderr.write('a' * 4200 + 'b' * 800); sys.exit(3)"});
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("error"), std::string(800, 'b'));
}

// A transcription provider that answers with fixed words, a failure, or an exception.
class FakeProvider : public llm_providers::TranscriptionProvider {
 public:
  enum class Mode { Words, Fails, Throws };
  explicit FakeProvider(Mode mode) : mode_(mode) {}
  llm_providers::Transcription transcribe(const std::string& audio_path, const std::optional<std::string>& language,
                                          bool word_timestamps) override {
    EXPECT_TRUE(fs::exists(audio_path)) << "the extracted audio is there while it is transcribed";
    EXPECT_EQ(language, std::optional<std::string>("en"));
    EXPECT_TRUE(word_timestamps);
    if (mode_ == Mode::Throws) throw std::runtime_error("provider connection reset");
    llm_providers::Transcription t;
    if (mode_ == Mode::Fails) {
      t.error = "quota exceeded";
      return t;
    }
    t.success = true;
    t.words = {{" Hello ", 0.3, 0.9, nullptr}, {"big", 0.9, 1.4, nullptr}, {"world\t", 1.4, 1.9, nullptr},
               {"again", 2.3, 2.8, nullptr}};
    return t;
  }

 private:
  Mode mode_;
};

// A fresh folder holding the input, a private temp folder, a provider and a cache.
class CaptionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::kFontsDirSet);
    root_ = fsutil::make_private_dir(::testing::TempDir(), "captions-test-");
    fs::create_directories(root_ + "/videos");
    fs::create_directories(root_ + "/tmp");
    fs::create_directories(root_ + "/out");
    input_ = root_ + "/videos/talk.final.mp4";
    fs::copy_file(clip_3s(), input_);
    fsutil::set_temp_dir(root_ + "/tmp");
    use_provider(FakeProvider::Mode::Words);
    previous_cache_ = indexing::set_transcript_cache([](const std::string&) { return std::optional<Json>(); });
  }
  void TearDown() override {
    fsutil::set_temp_dir("");
    llm_providers::set_transcription_provider_factory(previous_factory_);
    indexing::set_transcript_cache(previous_cache_);
    fsutil::remove_tree(root_);
  }
  void use_provider(FakeProvider::Mode mode) {
    auto previous = llm_providers::set_transcription_provider_factory(
        [mode](const std::optional<std::string>& key) -> std::shared_ptr<llm_providers::TranscriptionProvider> {
          EXPECT_EQ(key, std::optional<std::string>("sk-test"));
          return std::make_shared<FakeProvider>(mode);
        });
    if (!factory_saved_) previous_factory_ = previous, factory_saved_ = true;
  }
  static std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  // The frame at `t_s` as R, G, B.
  static cv::Mat frame_at(const std::string& path, double t_s) {
    process::RunResult r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-ss",
                                         std::to_string(t_s), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                         "-"});
    EXPECT_EQ(r.returncode, 0) << r.err;
    EXPECT_EQ(r.out.size(), 640u * 360u * 3u);
    cv::Mat m(360, 640, CV_8UC3);
    std::memcpy(m.data, r.out.data(), std::min(r.out.size(), m.total() * 3));
    return m;
  }
  ToolResult run(const std::string& style, const std::string& output) {
    CaptionStyleOptions o;
    o.style = style;
    o.max_words = 3;
    return add_caption_style(input_, output, "sk-test", o);
  }

  std::string root_, input_;
  llm_providers::ProviderFactory previous_factory_;
  bool factory_saved_ = false;
  indexing::TranscriptWordsLookup previous_cache_;
};

// Pixels of the caption band that the captions changed, and how many of them look like `want`.
struct BandCount {
  int changed = 0;
  int matching = 0;
};
template <typename Pred>
BandCount count_band(const cv::Mat& out, const cv::Mat& in, Pred want) {
  BandCount c;
  for (int y = 250; y < 345; ++y) {
    for (int x = 0; x < out.cols; ++x) {
      cv::Vec3b o = out.at<cv::Vec3b>(y, x), i = in.at<cv::Vec3b>(y, x);
      if (std::abs(o[0] - i[0]) + std::abs(o[1] - i[1]) + std::abs(o[2] - i[2]) < 90) continue;
      ++c.changed;
      if (want(o)) ++c.matching;
    }
  }
  return c;
}

bool yellow(cv::Vec3b p) { return p[0] > 180 && p[1] > 180 && p[2] < 100; }
bool dark(cv::Vec3b p) { return p[0] < 60 && p[1] < 60 && p[2] < 60; }

TEST_F(CaptionRun, BurnsHighlightedWordsIntoTheVideo) {
  std::set<std::string> before = listing(root_ + "/videos");
  for (std::string style : {"karaoke", "pop"}) {
    SCOPED_TRACE(style);
    std::string output = root_ + "/out/" + style + ".mp4";
    ToolResult r = run(style, output);
    ASSERT_TRUE(r.success()) << r.dumps();
    EXPECT_EQ(r.at("params"), Json::parse(R"({"style": ")" + style + R"(", "font_size": 45, "max_words": 3})"));
    kovtan::testing::ProbeInfo p = kovtan::testing::probe(output);
    EXPECT_EQ(p.vcodec, "h264");
    EXPECT_EQ(p.acodec, "aac");
    EXPECT_NEAR(p.duration_s, 3.0, 0.1);

    // "big" is spoken from 0.9 s to 1.4 s.
    cv::Mat out = frame_at(output, 1.1), in = frame_at(input_, 1.1);
    BandCount highlight = count_band(out, in, yellow);
    BandCount outline = count_band(out, in, dark);
    EXPECT_GT(highlight.matching, 150) << "the active word in the highlight colour";
    EXPECT_GT(outline.matching, 300) << "outlines around the words";
    // Left of the highlighted word's first yellow pixel, the outline.
    int rows_with_edge = 0;
    for (int y = 250; y < 345; ++y) {
      int x = 0;
      while (x < out.cols && !yellow(out.at<cv::Vec3b>(y, x))) ++x;
      if (x >= 3 && x < out.cols && dark(out.at<cv::Vec3b>(y, x - 3))) ++rows_with_edge;
    }
    EXPECT_GT(rows_with_edge, 5);

    cv::Mat gap_out = frame_at(output, 2.1), gap_in = frame_at(input_, 2.1);
    cv::Mat diff;
    cv::absdiff(gap_out, gap_in, diff);
    EXPECT_LT(cv::mean(diff)[0] + cv::mean(diff)[1] + cv::mean(diff)[2], 9.0) << "no captions between groups";
  }
  EXPECT_EQ(listing(root_ + "/videos"), before) << "nothing new beside the input";
  EXPECT_TRUE(listing(root_ + "/tmp").empty()) << "no work folders left";
}

TEST_F(CaptionRun, BoxedDarkensTheBaseAroundTheWords) {
  std::string output = root_ + "/out/boxed.mp4";
  ToolResult r = run("boxed", output);
  ASSERT_TRUE(r.success()) << r.dumps();
  cv::Mat out = frame_at(output, 1.1), in = frame_at(input_, 1.1);
  cv::Mat out_grey, in_grey;
  cv::cvtColor(out, out_grey, cv::COLOR_RGB2GRAY);
  cv::cvtColor(in, in_grey, cv::COLOR_RGB2GRAY);
  int darkened = 0;
  for (int y = 270; y < 330; ++y) {
    for (int x = 100; x < 540; ++x) {
      int i = in_grey.at<uint8_t>(y, x), o = out_grey.at<uint8_t>(y, x);
      if (i > 80 && o < i * 0.6) ++darkened;
    }
  }
  EXPECT_GT(darkened, 2000);
  EXPECT_GT(count_band(out, in, yellow).matching, 150);
  EXPECT_TRUE(listing(root_ + "/tmp").empty());
}

TEST_F(CaptionRun, FailuresLeaveNoWorkFilesAndNoOutput) {
  std::set<std::string> before = listing(root_ + "/videos");
  std::string output = root_ + "/out/failed.mp4";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  std::unique_ptr<kovtan::testing::ScopedLauncher> failing_segment;
  const Case cases[] = {
      {"provider failure", [&] { use_provider(FakeProvider::Mode::Fails); }, "quota exceeded"},
      {"provider throws", [&] { use_provider(FakeProvider::Mode::Throws); }, "provider connection reset"},
      {"second segment fails",
       [&] {
         use_provider(FakeProvider::Mode::Words);
         process::Launcher real = process::get_launcher();
         failing_segment = std::make_unique<kovtan::testing::ScopedLauncher>(
             [real](std::vector<std::string> args, process::LaunchOptions opts) {
               if (!args.empty() && args.back().size() > 14 &&
                   args.back().compare(args.back().size() - 14, 14, "chunk0001.webm") == 0)
                 args = {"/bin/sh", "-c", "echo 'vp9 encoder exploded' >&2; exit 1"};
               return real(std::move(args), std::move(opts));
             });
       },
       "Caption segment encode failed: vp9 encoder exploded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ToolResult r = run("pop", output);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.operation(), "add_caption_style");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(listing(root_ + "/tmp").empty());
    EXPECT_EQ(listing(root_ + "/videos"), before);
  }
}

TEST_F(CaptionRun, CachedWordsSkipTheProvider) {
  kovtan::testing::LaunchRecorder launches;
  indexing::set_transcript_cache([](const std::string&) { return std::optional<Json>(Json::array()); });
  ToolResult r = run("pop", root_ + "/out/none.mp4");
  EXPECT_EQ(r.dumps(), R"({"success": false, "error": "No words transcribed", "operation": "add_caption_style"})");
  ASSERT_EQ(launches.count(), 1u) << "only the probe ran";
  EXPECT_EQ(launches.commands()[0][0], "ffprobe");
}

}  // namespace
}  // namespace kovtan::motion_graphics
