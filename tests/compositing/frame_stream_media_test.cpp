#include "compositing/frame_stream.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "support/media_fixtures.h"

namespace kovtan::compositing {
namespace {

// Frame n is a 32x16 picture whose red channel is 80 * n (PNG in Matroska: lossless, so exact).
std::string counted(int frames) {
  return testing::custom_media_fixture(
      "counted_" + std::to_string(frames) + "f_32x16.mkv",
      {"-f", "lavfi", "-i",
       "color=c=black:s=32x16:r=10:d=" + std::to_string(frames / 10.0) + ",format=rgb24,geq=r='N*80':g='0':b='0'",
       "-c:v", "png"});
}

int red(const cv::Mat& frame) { return frame.at<cv::Vec4b>(0, 0)[0]; }

bool process_gone(int pid) { return ::kill(pid, 0) < 0 && errno == ESRCH; }

TEST(FrameStream, ThreeFramesForwardOnlyWithTheLastHeld) {
  auto s = _extract_frames_raw(counted(3), 10.0, 1.0, 32, 16, false);
  EXPECT_EQ(red((*s)[0]), 0);
  cv::Mat one = (*s)[1];
  EXPECT_EQ(red(one), 80);
  EXPECT_EQ((*s)[1].data, one.data);  // asked again: the same frame, not read anew
  EXPECT_EQ(red((*s)[2]), 160);
  EXPECT_EQ(red((*s)[7]), 160);
  EXPECT_EQ(s->count(), 3);
  try {
    (*s)[1];
    FAIL() << "a backward index must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "_FrameStream is forward-only: requested frame 1 but already advanced past it (at 2)");
  }
  EXPECT_TRUE(process_gone(s->decoder_pid()));
}

// Frames nobody holds any more are read into again; a frame someone still holds never changes.
TEST(FrameStream, ReadsReuseOnlyFramesNobodyHolds) {
  // Frame n's red channel is 20 * n.
  const std::string steps = testing::custom_media_fixture(
      "counted_8f_32x16_by20.mkv", {"-f", "lavfi", "-i", "color=c=black:s=32x16:r=10:d=0.8,format=rgb24,geq=r='N*20':g='0':b='0'",
                                    "-c:v", "png"});
  auto s = _extract_frames_raw(steps, 10.0, 0.8, 32, 16, false);
  const cv::Mat first = (*s)[0], held = (*s)[1];
  std::set<const unsigned char*> blocks;
  for (int n = 2; n < 8; ++n) {
    const cv::Mat frame = (*s)[n];
    EXPECT_EQ(red(frame), 20 * n);
    blocks.insert(frame.data);
  }
  EXPECT_EQ(red(first), 0);
  EXPECT_EQ(red(held), 20);
  EXPECT_EQ(blocks.count(held.data), 0u);
  EXPECT_EQ(blocks.count(first.data), 0u);
  EXPECT_EQ(blocks.size(), 2u);
}

TEST(FrameStream, SkippingForwardAndNegativeIndex) {
  auto s = _extract_frames_raw(counted(3), 10.0, 1.0, 32, 16, false);
  try {
    (*s)[-1];
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "_FrameStream is forward-only: requested frame -1 but already advanced past it (at 0)");
  }
  EXPECT_EQ(red((*s)[2]), 160);  // frame 1 read and dropped on the way
}

TEST(FrameStream, StillImageLoopsForTheDuration) {
  auto s = _extract_frames_raw(testing::media_fixture("still_320x240.png"), 25.0, 0.2, 64, 48, true);
  EXPECT_EQ((*s)[0].size(), cv::Size(64, 48));
  (*s)[100];
  EXPECT_EQ(s->count(), 5);
}

TEST(FrameStream, DecoderFailingBeforeItsFirstFrame) {
  const std::string dir = fsutil::make_private_dir(fsutil::temp_dir(), "frame_stream_");
  const std::string junk = dir + "/junk.mp4";
  std::ofstream(junk) << "not a video";
  try {
    _extract_frames_raw(junk, 30.0, 1.0, 32, 16, false);
    FAIL() << "an unreadable source must throw";
  } catch (const std::runtime_error& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("ffmpeg frame extraction failed (exit 1): ", 0), 0u) << msg;
    EXPECT_NE(msg.find("junk.mp4"), std::string::npos) << msg;
  }
  fsutil::remove_tree(dir);
  // A long error text keeps its last 1500 characters.
  const std::vector<std::string> chatty = {
      "/bin/sh", "-c", "i=0; while [ $i -lt 50 ]; do printf 'head%050d\\n' $i >&2; i=$((i+1)); done; printf 'THE END' >&2; exit 1"};
  try {
    FrameStream s(chatty, 32 * 16 * 4, 16, 32, 120.0);
    FAIL();
  } catch (const std::runtime_error& e) {
    const std::string msg = e.what();
    const std::string prefix = "ffmpeg frame extraction failed (exit 1): ";
    ASSERT_EQ(msg.rfind(prefix, 0), 0u);
    EXPECT_EQ(msg.size() - prefix.size(), 1500u);
    EXPECT_EQ(msg.substr(msg.size() - 7), "THE END");
  }
}

TEST(FrameStream, PartialLastFrameIsDroppedAndCleanEmptyExitIsNoError) {
  const long long frame = 4 * 2 * 4;
  FrameStream partial({"/bin/sh", "-c", "head -c " + std::to_string(frame * 2 + frame / 2) + " /dev/zero"}, frame, 2, 4,
                      120.0);
  partial[9];
  EXPECT_EQ(partial.count(), 2);
  FrameStream none({"/bin/sh", "-c", "exit 0"}, frame, 2, 4, 120.0);
  EXPECT_TRUE(none[0].empty());
  EXPECT_EQ(none.count(), 0);
}

// A clock that stands still until armed, then lets every sleep pass at once.
class ArmedClock : public Clock {
 public:
  double wall_s() override { return inner_.wall_s(); }
  double monotonic_s() override { return inner_.monotonic_s(); }
  void sleep_s(double s) override {
    if (armed_) {
      inner_.advance_s(s);
    } else {
      std::this_thread::yield();
    }
  }
  std::atomic<bool> armed_{false};

 private:
  ManualClock inner_;
};

TEST(FrameStream, StalledDecoderIsKilledAtTheReadLimit) {
  auto clk = std::make_shared<ArmedClock>();
  auto previous = set_clock(clk);
  const long long frame = 4 * 2 * 4;
  FrameStream s({"/bin/sh", "-c", "head -c " + std::to_string(frame) + " /dev/zero; exec sleep 600"}, frame, 2, 4,
                120.0);
  clk->armed_ = true;
  try {
    s[1];
    FAIL() << "a stalled read must time out";
  } catch (const TimeoutError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("sleep 600"), std::string::npos) << msg;
    EXPECT_NE(msg.find("120"), std::string::npos) << msg;
  }
  EXPECT_GT(clk->monotonic_s() - 1000.0, 120.0);
  EXPECT_THROW(s[1], TimeoutError);
  s.close();
  EXPECT_TRUE(process_gone(s.decoder_pid()));
  set_clock(previous);
}

TEST(FrameStream, CloseEndsTheDecoderAndHoldsTheLastFrame) {
  auto s = _extract_frames_raw(testing::media_fixture("testsrc2_2s_320x240_30.mp4"), 30.0, 2.0, 80, 60, false);
  cv::Mat first = (*s)[0];
  s->close();
  s->close();
  EXPECT_TRUE(process_gone(s->decoder_pid()));
  EXPECT_EQ(s->count(), std::nullopt);
  EXPECT_EQ((*s)[40].data, first.data);
}

TEST(FrameStream, RetainAllOnlyBeforeFramesWereDropped) {
  auto s = _extract_frames_raw(counted(3), 10.0, 1.0, 32, 16, false);
  EXPECT_EQ(s->shape(), std::make_tuple(3LL, 16, 32, 4));
  auto frames = s->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(red(frames[2]), 160);
  auto late = _extract_frames_raw(counted(3), 10.0, 1.0, 32, 16, false);
  (*late)[2];
  EXPECT_THROW(late->_retain_all(), std::runtime_error);
}

}  // namespace
}  // namespace kovtan::compositing
