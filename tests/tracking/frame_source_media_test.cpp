#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "common/errors.h"
#include "common/process.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "tracking/drawn_video.h"
#include "tracking/frame_source.h"
#include "tracking/textured_scene.h"
#include "tracking/track_job.h"

namespace kovtan::trackpro {
namespace {

using namespace kovtan::trackpro::testing;
namespace kt = kovtan::testing;

// A still textured square on a gradient, 320x180 at 25 fps: every frame trackable.
std::string still_square_video(int frames) {
  return drawn_video("track_still_square_" + std::to_string(frames), frames, "25", [](int) {
    static const cv::Mat f = draw_square(smooth_background(320, 180), cell_texture(64, 9), {160, 90}, 0.0, 1.0);
    return f;
  });
}

// A script standing in for a program: PATH gets its folder first for the life of the object.
class ScriptOnPath {
 public:
  ScriptOnPath(const std::string& program, const std::string& body)
      : dir_(std::filesystem::temp_directory_path() / ("kovtan-track-fake-" + std::to_string(::getpid()) + program)),
        real_("REAL_PROGRAM", kt::find_on_path(program)) {
    std::filesystem::create_directories(dir_);
    const std::filesystem::path script = dir_ / program;
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    path_.emplace("PATH", dir_.string() + ":" + std::getenv("PATH"));
  }
  ~ScriptOnPath() {
    path_.reset();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  kt::ScopedEnv real_;
  std::optional<kt::ScopedEnv> path_;
};

std::vector<std::uint8_t> sequential_decode(const std::string& path, int w, int h) {
  const auto r = process::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-vf",
                               "scale=" + std::to_string(w) + ":" + std::to_string(h), "-f", "rawvideo", "-pix_fmt",
                               "bgr24", "-"});
  EXPECT_EQ(r.returncode, 0);
  return {r.out.begin(), r.out.end()};
}

TEST(FrameSourceMediaTest, SeekedChunkMatchesSequentialDecode) {
  const std::string clip = kt::custom_media_fixture(
      "track_ntsc_7s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001:duration=7", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p", "-g", "500"});
  FrameSource src(clip);
  EXPECT_NEAR(src.fps, 30000.0 / 1001.0, 1e-9);
  ASSERT_GE(src.total, 192);
  const std::vector<std::uint8_t> all = sequential_decode(clip, src.width, src.height);
  const std::size_t frame_bytes = static_cast<std::size_t>(src.width) * src.height * 3;
  for (int i = 96; i < 192; ++i) {
    const cv::Mat f = src.color(i);
    ASSERT_FALSE(f.empty()) << i;
    ASSERT_EQ(std::memcmp(f.data, all.data() + i * frame_bytes, frame_bytes), 0) << "frame " << i;
  }
  EXPECT_EQ(src.cached_chunks(), std::vector<long long>{1});
  const cv::Mat g = src.gray(100);
  EXPECT_EQ(g.type(), CV_8U);
  EXPECT_EQ(g.size(), cv::Size(src.width, src.height));
}

// The frames of chunk c as its own seeking decoder gives them.
std::vector<std::uint8_t> seeked_chunk(const FrameSource& src, long long c) {
  const auto r = process::run(src._decoder_args(c));
  EXPECT_EQ(r.returncode, 0) << c;
  return {r.out.begin(), r.out.end()};
}

// Walks clips forward (the first also backward) through frame sources that decode ahead and, where the
// packets allow, let one decoder deliver chunk after chunk: every frame must be the one its chunk's own
// seeking decoder gives, and the decoders started must be as many as the clip's timeline allows.
TEST(FrameSourceMediaTest, DecodingAheadAndOnDeliversTheSeekedChunksFrames) {
  const std::string video = kt::custom_media_fixture(
      "track_plain_25.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=4", "-c:v", "libx264",
                             "-pix_fmt", "yuv420p", "-g", "250"});
  const std::string audio = kt::custom_media_fixture(
      "track_sine_4s.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac"});
  struct Clip {
    const char* what;
    std::string path;
    bool one_decoder;
  };
  const Clip clips[] = {
      {"even timeline, B-frames, key frames 500 apart",
       kt::custom_media_fixture("track_ntsc_7s.mp4", {"-f", "lavfi", "-i",
                                                      "testsrc2=size=320x180:rate=30000/1001:duration=7", "-c:v",
                                                      "libx264", "-pix_fmt", "yuv420p", "-g", "500"}),
       true},
      // The sound starts the file and the picture a tenth of a second later: a seek counts from the file's
      // start, so only seeking decoders give the frames where they belong.
      {"picture after the sound",
       kt::custom_media_fixture("track_late_picture.mp4",
                                {"-i", audio, "-itsoffset", "0.1", "-i", video, "-map", "1:v", "-map", "0:a", "-c",
                                 "copy"}),
       false},
      {"variable rate",
       kt::custom_media_fixture("track_vfr.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=4",
                                                  "-vf", "setpts='if(lt(N,50),N/25,2+(N-50)/12.5)/TB'", "-fps_mode",
                                                  "passthrough", "-c:v", "libx264", "-pix_fmt", "yuv420p"}),
       false},
  };
  TrackConfig cfg;
  cfg.chunk_frames = 64;
  for (const Clip& clip : clips) {
    SCOPED_TRACE(clip.what);
    std::vector<cv::Mat> forward, backward;
    long long chunks = 0;
    std::size_t decoders = 0;
    {
      kt::LaunchRecorder recorder;
      FrameSource src(clip.path, cfg);
      for (long long i = 0;; ++i) {
        const cv::Mat f = src.color(i);
        if (f.empty()) break;
        if (i == 0) {
          EXPECT_EQ(src._prefetch_chunk(), 1);  // the next chunk is on its way
        }
        forward.push_back(f.clone());
      }
      chunks = (static_cast<long long>(forward.size()) + cfg.chunk_frames - 1) / cfg.chunk_frames;
      for (const auto& command : recorder.commands()) decoders += command.front() == "ffmpeg" ? 1 : 0;
    }
    EXPECT_EQ(decoders, clip.one_decoder ? 1u : static_cast<std::size_t>(chunks));
    if (&clip == &clips[0]) {
      FrameSource src(clip.path, cfg);
      backward.resize(forward.size());
      for (long long i = static_cast<long long>(forward.size()) - 1; i >= 0; --i) {
        const cv::Mat f = src.color(i);
        ASSERT_FALSE(f.empty()) << i;
        backward[i] = f.clone();
        // From the second chunk down, the walk is known to go backward: the chunk below is on its way.
        const long long c = i / cfg.chunk_frames;
        if (i % cfg.chunk_frames == 0 && c > 0 && c < chunks - 1) {
          EXPECT_EQ(src._prefetch_chunk(), c - 1) << i;
        }
      }
    }
    const FrameSource reference(clip.path, cfg);
    const std::size_t frame_bytes = static_cast<std::size_t>(reference.width) * reference.height * 3;
    for (long long c = 0; c < chunks; ++c) {
      const std::vector<std::uint8_t> expected = seeked_chunk(reference, c);
      for (long long k = 0; k < cfg.chunk_frames && c * cfg.chunk_frames + k < static_cast<long long>(forward.size()); ++k) {
        const long long i = c * cfg.chunk_frames + k;
        ASSERT_GE(expected.size(), (k + 1) * frame_bytes) << "frame " << i;
        ASSERT_EQ(std::memcmp(forward[i].data, expected.data() + k * frame_bytes, frame_bytes), 0) << "frame " << i;
        if (!backward.empty()) {
          ASSERT_EQ(std::memcmp(backward[i].data, expected.data() + k * frame_bytes, frame_bytes), 0) << "frame " << i;
        }
      }
    }
  }
}

// Blocks of chunks that left the cache are filled again, but never while a frame of theirs is still held.
TEST(FrameSourceMediaTest, ChunkBlocksAreRecycledButHeldFramesStay) {
  const std::string clip = kt::custom_media_fixture(
      "track_ntsc_7s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001:duration=7", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p", "-g", "500"});
  TrackConfig cfg;
  cfg.chunk_frames = 8;
  FrameSource src(clip, cfg);
  const cv::Mat held = src.color(3);
  const cv::Mat held_copy = held.clone();
  std::set<const std::uint8_t*> blocks;
  long long frames = 0;
  for (long long i = 0; !src.color(i).empty(); ++i) {
    ++frames;
    if (i % cfg.chunk_frames == 0) blocks.insert(src.color(i).data);  // where the chunk's block starts
  }
  ASSERT_GE(frames, 200);
  // The cache's blocks, the one being filled ahead, one spare and the held frame's.
  EXPECT_LE(blocks.size(), static_cast<std::size_t>(cfg.cache_chunks) + 3);
  EXPECT_EQ(cv::norm(held, held_copy, cv::NORM_INF), 0.0);
}

TEST(FrameSourceMediaTest, RotatedClipGivesSwappedFrames) {
  const std::string upright = kt::custom_media_fixture(
      "track_upright.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p"});
  // The display rotation is written when remuxing; an encode would consume it.
  const std::string clip =
      kt::custom_media_fixture("track_rotate90.mp4", {"-i", upright, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  FrameSource src(clip);
  EXPECT_EQ(src.src_width, 180);
  EXPECT_EQ(src.src_height, 320);
  const cv::Mat f = src.color(0);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.size(), cv::Size(180, 320));
}

TEST(FrameSourceMediaTest, LeastRecentlyUsedChunksAreDropped) {
  const std::string clip = still_square_video(25);
  TrackConfig cfg;
  cfg.chunk_frames = 4;
  kt::LaunchRecorder recorder;
  auto decoders = [&] {
    std::size_t n = 0;
    for (const auto& command : recorder.commands()) n += command.front() == "ffmpeg" ? 1 : 0;
    return n;
  };
  FrameSource src(clip, cfg);
  for (const long long i : {0, 4, 8, 5, 12}) ASSERT_FALSE(src.color(i).empty()) << i;
  EXPECT_EQ(src.cached_chunks(), (std::vector<long long>{2, 1, 3}));  // 0 dropped, not the re-read 1
  // One decoder delivered chunks 0 to 3 in turn; chunk 1 again came from the cache, or it would have
  // needed a decoder of its own.
  EXPECT_EQ(decoders(), 1u);
  ASSERT_FALSE(src.color(1).empty());  // 0 again: decoded anew, 2 dropped
  EXPECT_EQ(src.cached_chunks(), (std::vector<long long>{1, 3, 0}));
  EXPECT_EQ(decoders(), 2u);

  cfg.cache_chunks = 0;
  FrameSource uncached(clip, cfg);
  EXPECT_FALSE(uncached.color(3).empty());
  EXPECT_FALSE(uncached.color(3).empty());
  EXPECT_TRUE(uncached.cached_chunks().empty());
}

TEST(FrameSourceMediaTest, OvercountingProbeEndsTheVideoWhereItEnds) {
  const std::string clip = still_square_video(250);
  const Json spec = {{"seed_box_norm", {0.3, 0.2, 0.7, 0.8}}, {"direction", "forward"}, {"reacquire", false}};
  ScriptOnPath probe("ffprobe", R"("$REAL_PROGRAM" "$@" | sed 's/"nb_frames": "250"/"nb_frames": "300"/')");
  EXPECT_EQ(FrameSource(clip).total, 300);
  std::vector<std::string> names;
  const Json result = run_track_job(clip, spec, [&](const std::string& n, const Json&) { names.push_back(n); });
  EXPECT_EQ(result["total_frames"], 250);
  ASSERT_EQ(result["samples_by_segment"].size(), 1u);
  EXPECT_EQ(result["samples_by_segment"][0].size(), 250u);
  EXPECT_EQ(names.back(), "done");
}

TEST(FrameSourceMediaTest, KilledDecoderFailsTheReadAndKeepsTotal) {
  const std::string clip = still_square_video(250);
  const long long probed_total = FrameSource(clip).total;
  // About five frames, then the decoder dies as an abort would kill it.
  ScriptOnPath decoder("ffmpeg", R"("$REAL_PROGRAM" "$@" | head -c 900000; kill -9 $$)");
  FrameSource src(clip);
  EXPECT_FALSE(src.color(2).empty());
  try {
    src.color(10);
    ADD_FAILURE() << "expected a read failure";
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "Couldn't read this video");
  }
  EXPECT_EQ(src.total, probed_total);
  const Json spec = {{"seed_box_norm", {0.3, 0.2, 0.7, 0.8}}, {"direction", "forward"}, {"reacquire", false}};
  try {
    run_track_job(clip, spec);
    ADD_FAILURE() << "expected the job to fail";
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "Couldn't read this video");
  }
}

// A decoder that delivers three frames and then stalls: the frames it did deliver are handed out at once,
// and letting go of the source ends the stalled decoder rather than waiting for it.
TEST(FrameSourceMediaTest, FramesComeAsTheDecoderDeliversThem) {
  const std::string clip = still_square_video(25);
  const long long frame_bytes = 320 * 180 * 3;
  ScriptOnPath decoder("ffmpeg", "\"$REAL_PROGRAM\" \"$@\" | head -c " + std::to_string(3 * frame_bytes) +
                                     "; exec sleep 600");
  const auto started = std::chrono::steady_clock::now();
  {
    FrameSource src(clip);
    for (const long long i : {0, 1, 2}) EXPECT_FALSE(src.color(i).empty()) << i;
  }
  // Far below the stall: the source neither waited for the chunk's end nor for the stalled decoder.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
}

TEST(FrameSourceMediaTest, DecoderThatCannotStart) {
  VideoProbe probe;
  probe.total_frames = 10;
  probe.width = 320;
  probe.height = 180;
  FrameSource src(still_square_video(25), TrackConfig{}, probe);
  kt::ScopedEnv no_programs("PATH", "/nonexistent-kovtan-bin");
  EXPECT_THROW(src.color(0), process::LaunchError);
  EXPECT_TRUE(src.cached_chunks().empty());
  EXPECT_EQ(src.total, 10);
}

TEST(FrameSourceMediaTest, ProbeFailures) {
  const std::filesystem::path junk = std::filesystem::temp_directory_path() / "kovtan-track-not-a-video.mp4";
  std::ofstream(junk) << "definitely not media";
  try {
    probe_video(junk.string());
    ADD_FAILURE();
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "Couldn't read this video");
  }
  std::filesystem::remove(junk);
  try {
    probe_video(kt::media_fixture("sine_440_2s_48k.wav"));
    ADD_FAILURE();
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "This file has no video");
  }
}

}  // namespace
}  // namespace kovtan::trackpro
