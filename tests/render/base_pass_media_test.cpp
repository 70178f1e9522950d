// The base track pass on real media: the audio flag each clip gets from a real probe, a whole pass with the
// real clip encoder and track join producing a playable file, and short clips sharing encodes, media fetched
// from a loopback stand-in of the service through the capsule-backed services of a render job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "capsule/capsule_runtime.h"
#include "common/digest.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/hw_encode.h"
#include "render/base_pass.h"
#include "render/clip_encode.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/service_standin.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

// A second of picture with two sound tracks.
std::string two_audio_tracks() {
  return testing::custom_media_fixture(
      "testsrc2_1s_320x240_30_two_tracks.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1", "-f", "lavfi", "-i", "sine=duration=1", "-f",
       "lavfi", "-i", "sine=frequency=880:duration=1", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v",
       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

class BasePassMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "base_pass_media_test");
    tmp_ = work_ + "/tmp";
    fs::create_directories(tmp_);
    fsutil::set_temp_dir(tmp_);
    std::ofstream(work_ + "/garbage.mp4") << "not a movie at all";
    const std::map<std::string, std::string> files = {
        {"talk", testing::media_fixture("testsrc2_2s_320x240_30.mp4")},
        {"quiet", testing::media_fixture("testsrc2_1s_640x360_25_silent.mp4")},
        {"still", testing::media_fixture("still_320x240.png")},
        {"two_tracks", two_audio_tracks()},
        {"garbage", work_ + "/garbage.mp4"},
    };
    Json assets = Json::object(), urls = Json::object();
    for (const auto& [id, path] : files) {
      const std::string name = id + fs::path(path).extension().string();
      const std::string key = "u/" + name;
      assets[id] = {{"storage_key", key}, {"stored_path", name}};
      urls[key] = standin_.serve_file(name, path);
    }
    assets["still"]["kind"] = "image";
    capsule_runtime::install(Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
                                  {"docs", {{"assets", assets}}},
                                  {"urls", urls}},
                             work_, work_ + "/media");
    db_ = services::get_sync_db();
  }
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      EXPECT_NE(entry.path().filename().string().rfind("zq_timeline_render_", 0), 0u) << entry.path();
    }
    services::reset();
    fsutil::set_temp_dir("");
    fsutil::remove_tree(work_);
  }
  testing::ServiceStandin standin_;
  std::string work_, tmp_;
  std::shared_ptr<services::DocumentDatabase> db_;
};

Clip media_clip(const std::string& id, const std::string& asset, double start, double length, bool muted = false) {
  return Clip{.id = id, .source_asset_id = asset, .out_point_s = length, .timeline_start_s = start, .muted = muted};
}

TEST_F(BasePassMediaTest, TheAudioFlagNeedsASourceWithSoundThatIsNotMutedAndProbesFine) {
  std::mutex mu;
  std::map<std::string, std::pair<bool, bool>> seen;  // clip id -> (has_audio, is_image)
  BasePassStages stages;
  stages.encode_clip = [&](const Clip& clip, const std::string&, const std::string& dir, int i, bool has_audio, int,
                           int, bool is_image, const Json&) {
    std::lock_guard lock(mu);
    seen[clip.id.get<std::string>()] = {has_audio, is_image};
    std::string path = dir + "/clip_" + std::to_string(i) + ".mp4";
    std::ofstream(path) << "x";
    return path;
  };
  stages.join_track = [](const std::vector<std::string>&, const std::vector<Clip>&, const std::string&,
                         const std::string& out, const Json&) { std::ofstream(out) << "joined"; };
  Timeline tl{.fps = 25, .width = 320, .height = 240};
  tl.tracks = {Track{.clips = {media_clip("talk", "talk", 0, 1), media_clip("muted", "talk", 1, 1, true),
                               media_clip("quiet", "quiet", 2, 1), media_clip("still", "still", 4, 1)}}};
  render_timeline_base(tl, *db_, work_ + "/out.mp4", nullptr, nullptr, nullptr, nullptr, nullptr, stages);
  const std::map<std::string, std::pair<bool, bool>> expected = {{"talk", {true, false}},
                                                                 {"muted", {false, false}},
                                                                 {"quiet", {false, false}},
                                                                 {"still", {false, true}}};
  EXPECT_EQ(seen, expected);
  // A source no probe can read is no picture either: the pass stops before that clip is encoded.
  seen.clear();
  tl.tracks = {Track{.clips = {media_clip("garbage", "garbage", 3, 1)}}};
  try {
    render_timeline_base(tl, *db_, work_ + "/out.mp4", nullptr, nullptr, nullptr, nullptr, nullptr, stages);
    ADD_FAILURE() << "an unreadable source rendered";
  } catch (const kovtan::RenderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Clip 'garbage': the downloaded file is not a video this engine can read", 0),
              0u)
        << e.what();
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(BasePassMediaTest, ARealPassEncodesJoinsAndDeliversAPlayableFile) {
  Timeline tl{.fps = 25, .width = 320, .height = 240};
  tl.tracks = {Track{.clips = {media_clip("still", "still", 1.0, 1.0), media_clip("talk", "talk", 0.0, 1.0)}}};
  const std::string out = work_ + "/out.mp4";
  EXPECT_EQ(render_timeline_base(tl, *db_, out), (Json{{"success", true}, {"error", nullptr}}));
  testing::ProbeInfo info = testing::probe(out);
  EXPECT_EQ(info.vcodec, "h264");
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(info.frames, 50) << "two one-second clips at 25 fps";
  EXPECT_TRUE(info.has_audio) << "the first clip's sound is kept";
}

// Which clip segments each ffmpeg run writes (not reads), as sets of clip positions, whatever thread runs it.
class SegmentWriters {
 public:
  SegmentWriters() : previous_(tools::get_ffmpeg_runner()) {
    tools::set_ffmpeg_runner([this](const std::vector<std::string>& cmd) {
      std::set<int> clips;
      for (std::size_t k = 1; k < cmd.size(); ++k) {
        const std::string name = fs::path(cmd[k]).filename().string();
        const bool output = cmd[k - 1] != "-i";
        if (output && name.rfind("clip_", 0) == 0 && fs::path(name).extension() == ".mp4") {
          clips.insert(std::stoi(name.substr(5)));
        }
      }
      if (!clips.empty()) {
        std::lock_guard lock(mu_);
        runs_.insert(clips);
      }
      return previous_(cmd);
    });
  }
  ~SegmentWriters() { tools::set_ffmpeg_runner(previous_); }
  std::set<std::set<int>> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  tools::FfmpegRunner previous_;
  std::mutex mu_;
  std::set<std::set<int>> runs_;
};

// Short clips of plain sources share runs, spread evenly over the workers; a still, a long clip and a source
// with two sound tracks go alone; and the track is the same file, byte for byte, as with every clip alone.
TEST_F(BasePassMediaTest, ShortClipsShareEncodesAndTheTrackIsTheSameAsWithEveryClipAlone) {
  Timeline tl{.fps = 25, .width = 320, .height = 240};
  std::vector<Clip> clips;
  const std::vector<std::pair<std::string, double>> picks = {
      {"talk", 0.2}, {"talk", 0.2},  {"talk", 0.2}, {"talk", 0.2},       {"talk", 0.2}, {"talk", 0.2},
      {"still", 0.2}, {"quiet", 0.2}, {"talk", 1.5}, {"two_tracks", 0.2}, {"talk", 0.2}, {"talk", 0.2}};
  double start = 0;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    const auto& [asset, length] = picks[i];
    Clip clip = media_clip("c" + std::to_string(i), asset, start, length, i == 3);
    clip.in_point_s = asset == "talk" && length < 1 ? 0.1 * static_cast<double>(i) : 0.0;
    clip.out_point_s = clip.in_point_s.get<double>() + length;
    clips.push_back(clip);
    start += length;
  }
  tl.tracks = {Track{.clips = clips}};
  testing::ScopedEnv workers("KOVTAN_RENDER_PARALLEL_CLIPS", "2");

  const std::string shared_out = work_ + "/shared.mp4";
  {
    SegmentWriters writers;
    render_timeline_base(tl, *db_, shared_out);
    EXPECT_EQ(writers.runs(), (std::set<std::set<int>>{{0, 1, 2, 3, 4, 5}, {6}, {7}, {8}, {9}, {10, 11}}));
  }
  BasePassStages alone;
  alone.encode_clip = [](const Clip& clip, const std::string& ref, const std::string& dir, int i, bool has_audio,
                         int w, int h, bool is_image, const Json& fps) {
    return _render_clip_to_temp(clip, ref, dir, i, has_audio, w, h, is_image, fps);
  };
  const std::string alone_out = work_ + "/alone.mp4";
  render_timeline_base(tl, *db_, alone_out, nullptr, nullptr, nullptr, nullptr, nullptr, alone);
  EXPECT_EQ(digest::sha256_file_hex(shared_out), digest::sha256_file_hex(alone_out));
}

// A hardware encoder moves one command per session slot and would move only the first output of a shared
// run, so once the render has chosen one, short clips are encoded one by one.
TEST_F(BasePassMediaTest, WithAHardwareEncoderChosenShortClipsAreEncodedAlone) {
  testing::FakeToolsOnPath fakes;
  struct Forget {
    ~Forget() { hw_encode::disable(); }
  } forget;
  {
    testing::ScopedEnv works("FAKE_HW_OK", "h264_nvenc");
    ASSERT_EQ(hw_encode::detect(), "h264_nvenc");
  }
  Timeline tl{.fps = 25, .width = 320, .height = 240};
  tl.tracks = {Track{.clips = {media_clip("a", "talk", 0.0, 0.2), media_clip("b", "talk", 0.2, 0.2),
                               media_clip("c", "talk", 0.4, 0.2)}}};
  testing::ScopedEnv one_worker("KOVTAN_RENDER_PARALLEL_CLIPS", "1");  // all three in one pool task
  SegmentWriters writers;
  render_timeline_base(tl, *db_, work_ + "/out.mp4");
  EXPECT_EQ(writers.runs(), (std::set<std::set<int>>{{0}, {1}, {2}}));
}

}  // namespace
}  // namespace kovtan::timeline_render
