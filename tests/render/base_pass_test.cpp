// The base track pass with its clip encoder and track join watched by the test (still-image clips, so no
// probe runs), on the capsule-backed services of a render job: which track and clip order, how many clips
// encode at once, which clip's failure wins, the segment cache's keys and guards, the audio refusal of this
// build, the final copy, and that the private folder never outlives the pass.
#include "render/base_pass.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capsule/capsule_runtime.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "support/failure_text.h"
#include "support/file_bytes.h"
#include "support/service_standin.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using ::kovtan::testing::failure_of;
using ::kovtan::testing::read_whole_file;
using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sets (or unsets, with nullopt) an environment variable for one scope; only while no pass runs.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Clip still(const std::string& id, const Json& start, const std::string& asset = "img") {
  return Clip{.id = id, .source_asset_id = asset, .out_point_s = 2.0, .timeline_start_s = start};
}

Timeline single_track(std::vector<Clip> clips) {
  return Timeline{.fps = 25, .width = 640, .height = 360, .tracks = {Track{.kind = "video", .clips = std::move(clips)}}};
}

std::vector<Clip> stills(size_t n) {
  std::vector<Clip> clips;
  for (size_t i = 0; i < n; ++i) clips.push_back(still("c" + std::to_string(i), static_cast<double>(2 * i)));
  return clips;
}

// What the pass handed to the encoder for one clip.
struct EncodeCall {
  std::string clip_id;
  std::string source_ref;
  std::string temp_dir;
  int index;
  bool has_audio;
  int width, height;
  bool is_image;
  Json fps;
};

// Records every stage call and writes small stand-in files where the real stages would write media.
class Recorder {
 public:
  BasePassStages stages() {
    return {.encode_clip = [this](const Clip& clip, const std::string& ref, const std::string& dir, int i,
                                  bool has_audio, int w, int h, bool is_image, const Json& fps) {
              return encode(clip, ref, dir, i, has_audio, w, h, is_image, fps);
            },
            .join_track = [this](const std::vector<std::string>& paths, const std::vector<Clip>& clips,
                                 const std::string& dir, const std::string& out, const Json& fps) {
              joined_paths = paths;
              for (const Clip& c : clips) joined_ids.push_back(c.id.get<std::string>());
              join_dir = dir;
              join_output = out;
              join_fps = fps;
              std::string all;
              for (const std::string& p : paths) all += read_whole_file(p);
              write_file(out, all);
            },
            .encode_clips = {}};
  }
  std::string encode(const Clip& clip, const std::string& ref, const std::string& dir, int i, bool has_audio, int w,
                     int h, bool is_image, const Json& fps) {
    std::string path = dir + "/clip_" + std::to_string(i) + ".mp4";
    write_file(path, "<" + clip.id.get<std::string>() + ">");
    std::lock_guard lock(mu);
    calls.push_back({clip.id.get<std::string>(), ref, dir, i, has_audio, w, h, is_image, fps});
    return path;
  }
  std::mutex mu;
  std::vector<EncodeCall> calls;
  std::vector<std::string> joined_paths, joined_ids;
  std::string join_dir, join_output;
  Json join_fps;
};

// Holds each encode until `expected` encodes run at once, so the peak shows the pool's real width. A pool
// narrower than expected lets the encodes go after a generous safety wait, and the peak then tells.
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected) {}
  BaseClipEncoder encoder() {
    return [this](const Clip&, const std::string&, const std::string& dir, int i, bool, int, int, bool, const Json&) {
      std::unique_lock lock(mu_);
      ++calls;
      peak = std::max(peak, ++active_);
      if (active_ >= expected_) open_ = true;
      cv_.notify_all();
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; })) open_ = true;
      --active_;
      std::string path = dir + "/clip_" + std::to_string(i) + ".mp4";
      write_file(path, "x");
      return path;
    };
  }
  int peak = 0;
  int calls = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int expected_;
  int active_ = 0;
  bool open_ = false;
};

// The segment cache as the service would run it, seen from the pass: one stored hash, optional failures.
class RecordingCache : public services::SegmentCache {
 public:
  std::optional<std::string> get_cached_segment(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool fetch_cached_segment(const std::string& hash, const std::string& local, const std::string& ext) override {
    std::lock_guard lock(mu);
    fetches.push_back({hash, local, ext});
    if (fail_fetch) throw std::runtime_error("storage unreachable");
    if (hash != stored_hash) return false;
    write_file(local, "<cached>");
    return true;
  }
  Json put_cached_segment(const std::string& hash, const std::string& local, const std::string& ext,
                          const std::string& type) override {
    std::lock_guard lock(mu);
    puts.push_back({hash, local, ext, type});
    if (fail_put) throw std::runtime_error("upload refused");
    return nullptr;
  }
  std::mutex mu;
  std::string stored_hash;
  bool fail_fetch = false, fail_put = false;
  std::vector<std::vector<std::string>> fetches, puts;
};

class BasePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "base_pass_test");
    tmp_ = work_ + "/tmp";
    fs::create_directories(tmp_);
    fsutil::set_temp_dir(tmp_);
    const std::string png = standin_.serve_bytes("still.png", "png bytes");
    capsule_runtime::install(
        Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
             {"docs",
              {{"assets",
                {{"img", {{"kind", "image"}, {"storage_key", "u/still.png"}, {"stored_path", "still.png"},
                          {"content_etag", "etag-img"}}},
                 {"img2", {{"kind", "image"}, {"storage_key", "u/still.png"}, {"stored_path", "still.png"}}}}},
               {"transition_assets", Json::object()},
               {"sfx_assets", Json::object()}}},
             {"urls", {{"u/still.png", png}}}},
        work_, work_ + "/media");
    db_ = services::get_sync_db();
    output_ = work_ + "/out.mp4";
  }
  void TearDown() override {
    EXPECT_EQ(leftovers(), 0) << "a zq_timeline_render_ folder outlived the pass";
    services::reset();
    fsutil::set_temp_dir("");
    fsutil::remove_tree(work_);
  }
  int leftovers() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      n += entry.path().filename().string().rfind("zq_timeline_render_", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  Json run(const Timeline& tl, const BasePassStages& stages, const Json& bitrate = nullptr,
           const Json& sample_rate = nullptr) {
    return render_timeline_base(tl, *db_, output_, nullptr, nullptr, nullptr, bitrate, sample_rate, stages);
  }
  testing::ServiceStandin standin_;
  std::string work_, tmp_, output_;
  std::shared_ptr<services::DocumentDatabase> db_;
};

TEST_F(BasePassTest, RendersTheLowestVisiblePictureTrackInStartOrderAndCopiesTheJoinedFile) {
  Timeline tl{.fps = 25, .width = 640, .height = 360.0};
  tl.tracks = {
      Track{.kind = "audio", .index = -5},                                            // no clips
      Track{.kind = "video", .index = 0, .hidden = true, .clips = {still("hidden", 0.0)}},
      Track{.kind = "video", .index = 0},                                             // empty
      Track{.kind = "video", .index = 2, .clips = {still("upper", 0.0)}},
      Track{.kind = "overlay", .index = 1, .clips = {still("b", 2.0), still("a", 0), still("b2", 2), still("m", 1.5)}},
      Track{.kind = "video", .index = 1, .clips = {still("later-track", 0.0)}},
  };
  Recorder rec;
  EXPECT_EQ(run(tl, rec.stages()), (Json{{"success", true}, {"error", nullptr}}));

  // Equal starts (2.0 and 2) keep the track's order.
  const std::vector<std::string> order = {"a", "m", "b", "b2"};
  EXPECT_EQ(rec.joined_ids, order);
  ASSERT_EQ(rec.calls.size(), 4u);
  for (const EncodeCall& call : rec.calls) {
    SCOPED_TRACE(call.clip_id);
    EXPECT_EQ(order.at(call.index), call.clip_id);
    EXPECT_EQ(call.temp_dir, rec.join_dir);
    EXPECT_TRUE(call.is_image);
    EXPECT_FALSE(call.has_audio) << "stills carry no sound";
    EXPECT_EQ(call.width, 640);
    EXPECT_EQ(call.height, 360);
    EXPECT_TRUE(call.fps.is_number_integer()) << "the timeline's 25 stays an integer";
    EXPECT_EQ(call.fps, 25);
    EXPECT_EQ(fs::path(call.source_ref).parent_path(), fs::path(work_ + "/media"));
  }
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(rec.joined_paths[i], rec.join_dir + "/clip_" + std::to_string(i) + ".mp4");
  }
  EXPECT_EQ(fs::path(rec.join_dir).parent_path(), fs::path(tmp_));
  EXPECT_EQ(fs::path(rec.join_dir).filename().string().rfind("zq_timeline_render_", 0), 0u);
  EXPECT_EQ(rec.join_output, rec.join_dir + "/base_video.mp4");
  EXPECT_EQ(rec.join_fps, 25);
  EXPECT_EQ(read_whole_file(output_), "<a><m><b><b2>");
}

TEST_F(BasePassTest, TheOutputCarriesTheJoinedFilesModeAndTimesAndReplacesAnOldFile) {
  write_file(output_, "an older render");
  Recorder rec;
  BasePassStages stages = rec.stages();
  auto join = stages.join_track;
  stages.join_track = [&](const std::vector<std::string>& paths, const std::vector<Clip>& clips,
                          const std::string& dir, const std::string& out, const Json& fps) {
    join(paths, clips, dir, out, fps);
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const struct timespec times[2] = {{1'000'000'000, 0}, {1'234'567'890, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
  };
  run(single_track(stills(2)), stages);
  struct stat st {};
  ASSERT_EQ(::stat(output_.c_str(), &st), 0);  // before reading it, which may move the access time
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
  EXPECT_EQ(read_whole_file(output_), "<c0><c1>");
}

TEST_F(BasePassTest, WorkerCountFollowsTheSettingClampedToOneAndTheClipCount) {
  struct Case {
    std::optional<std::string> setting;
    size_t clips;
    int workers;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 5, 5}, {std::nullopt, 10, 8}, {"", 10, 8},   {"0", 3, 1},     {"-3", 3, 1},
      {"20", 5, 5},         {" 4 ", 6, 4},         {"1_0", 12, 10}, {"+2", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("setting " + c.setting.value_or("<unset>") + " with " + std::to_string(c.clips) + " clips");
    ScopedEnv env("KOVTAN_RENDER_PARALLEL_CLIPS", c.setting);
    EXPECT_EQ(_parallel_clip_workers(c.clips), static_cast<size_t>(c.workers));
    Gate gate(c.workers);
    Recorder rec;
    BasePassStages stages = rec.stages();
    stages.encode_clip = gate.encoder();
    run(single_track(stills(c.clips)), stages);
    EXPECT_EQ(gate.peak, c.workers) << "encodes running at once";
    EXPECT_EQ(gate.calls, static_cast<int>(c.clips));
  }
}

TEST_F(BasePassTest, AWorkerSettingThatIsNotAWholeNumberEndsThePassBeforeAnyEncode) {
  for (const std::string setting : {"2.5", "four", " ", "1__0"}) {
    SCOPED_TRACE(setting);
    ScopedEnv env("KOVTAN_RENDER_PARALLEL_CLIPS", setting);
    Recorder rec;
    std::string expected = "invalid literal for int() with base 10: '" + setting + "'";
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { run(single_track(stills(3)), rec.stages()); }), expected);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_EQ(leftovers(), 0);
  }
}

TEST_F(BasePassTest, TheFirstFailingClipInOrderWinsAndClipsNotStartedNeverRun) {
  ScopedEnv env("KOVTAN_RENDER_PARALLEL_CLIPS", "2");
  write_file(output_, "an older render");
  std::mutex mu;
  std::condition_variable cv;
  bool clip3_failed = false;
  std::vector<int> started;
  Recorder rec;
  BasePassStages stages = rec.stages();
  // Clip 1 is still encoding when clip 3 (on the other worker, after clips 0 and 2) fails; then clip 1 fails
  // too, with an error that is not a RenderError.
  stages.encode_clip = [&](const Clip& clip, const std::string& ref, const std::string& dir, int i, bool a, int w,
                           int h, bool img, const Json& fps) {
    std::unique_lock lock(mu);
    started.push_back(i);
    if (i == 3) {
      clip3_failed = true;
      cv.notify_all();
      throw RenderError("clip 3 failed fast");
    }
    if (i == 1) {
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return clip3_failed; });
      throw std::domain_error("clip 1 failed late");
    }
    lock.unlock();
    return rec.encode(clip, ref, dir, i, a, w, h, img, fps);
  };
  EXPECT_EQ(failure_of<std::domain_error>([&] { run(single_track(stills(5)), stages); }), "clip 1 failed late");
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3})) << "clip 4 had not started when clip 3 failed";
  EXPECT_TRUE(rec.joined_paths.empty());
  EXPECT_EQ(read_whole_file(output_), "an older render");
}

TEST_F(BasePassTest, NothingVisibleToRenderFailsBeforeCreatingAnything) {
  const std::vector<Timeline> timelines = {
      Timeline{},
      Timeline{.tracks = {Track{.kind = "video"}, Track{.kind = "overlay", .hidden = true, .clips = {still("c", 0.0)}},
                          Track{.kind = "audio", .clips = {still("music", 0.0)}}, Track{.kind = "text", .clips = {still("t", 0.0)}}}},
  };
  for (const Timeline& tl : timelines) {
    Recorder rec;
    EXPECT_EQ(failure_of<RenderError>([&] { run(tl, rec.stages()); }), "Timeline has no video clips to render");
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

TEST_F(BasePassTest, ATextClipOnTheBaseTrackFailsWithTheSourceMessage) {
  Recorder rec;
  Timeline tl = single_track({still("c0", 0.0), Clip{.id = "title's", .source_kind = "text", .timeline_start_s = 2.0}});
  EXPECT_EQ(failure_of<RenderError>([&] { run(tl, rec.stages()); }),
            "Clip \"title's\" has source_kind='text' — only 'asset' clips are supported on video/audio tracks in "
            "this render pass. Generative clips (text/shape/react_scene) belong on an overlay track instead.");
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(BasePassTest, AnAudioTrackThatCannotBeMixedLeavesNoOutput) {
  struct Case {
    const char* what;
    std::vector<Track> extra;
    Json bitrate;
    Json sample_rate;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no audio at all", {}, nullptr, nullptr, false},
      {"hidden audio track", {Track{.kind = "audio", .hidden = true, .clips = {still("m", 0.0)}}}, nullptr, nullptr, false},
      {"empty audio track", {Track{.kind = "audio"}}, nullptr, nullptr, false},
      {"visible audio clip without a source",
       {Track{.kind = "audio", .clips = {Clip{.id = "m", .source_asset_id = "nowhere"}}}}, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(output_);
    Timeline tl = single_track(stills(1));
    for (const Track& t : c.extra) tl.tracks.push_back(t);
    Recorder rec;
    if (c.refused) {
      std::string message = failure_of<RenderError>([&] { run(tl, rec.stages(), c.bitrate, c.sample_rate); });
      EXPECT_EQ(message.rfind("No asset found with id 'nowhere'", 0), 0u) << message;
      EXPECT_FALSE(fs::exists(output_));
    } else {
      run(tl, rec.stages(), c.bitrate, c.sample_rate);
      EXPECT_EQ(read_whole_file(output_), "<c0>");
    }
    EXPECT_EQ(leftovers(), 0);
  }
}

TEST_F(BasePassTest, ACachedSegmentIsUsedAndNewSegmentsAreOfferedUnderTheClipsContentHash) {
  auto cache = std::make_shared<RecordingCache>();
  services::set_segment_cache(cache);
  std::vector<Clip> clips = {still("c0", 0.0), still("c1", 2.0, "img2"), still("c2", 4.0)};
  clips[2].in_point_s = 0.5;
  auto hash_of = [](const Clip& c, const std::string& key) {
    return c.content_hash({.width = 640, .height = 360, .fps = 25, .asset_content_key = key});
  };
  const std::string timing = kSegmentTimingKey;
  const std::vector<std::string> hashes = {hash_of(clips[0], "etag-img:has_audio=False" + timing),
                                           hash_of(clips[1], "None:has_audio=False" + timing),
                                           hash_of(clips[2], "etag-img:has_audio=False" + timing)};
  cache->stored_hash = hashes[1];
  Recorder rec;
  run(single_track(clips), rec.stages());

  ASSERT_EQ(rec.calls.size(), 2u) << "the cached clip is not encoded";
  const std::string dir = rec.join_dir;
  EXPECT_EQ(rec.joined_paths,
            (std::vector<std::string>{dir + "/clip_0.mp4", dir + "/base_clip_1_cached.mp4", dir + "/clip_2.mp4"}));
  EXPECT_EQ(read_whole_file(output_), "<c0><cached><c2>");
  std::sort(cache->fetches.begin(), cache->fetches.end(),
            [](const auto& a, const auto& b) { return a[1] < b[1]; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cache->fetches[i],
              (std::vector<std::string>{hashes[i], dir + "/base_clip_" + std::to_string(i) + "_cached.mp4", ".mp4"}));
  }
  std::sort(cache->puts.begin(), cache->puts.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  EXPECT_EQ(cache->puts, (std::vector<std::vector<std::string>>{{hashes[0], dir + "/clip_0.mp4", ".mp4", "video/mp4"},
                                                                {hashes[2], dir + "/clip_2.mp4", ".mp4", "video/mp4"}}));
}

TEST_F(BasePassTest, CacheFailuresAreLoggedAndTheClipsRenderAnyway) {
  auto cache = std::make_shared<RecordingCache>();
  services::set_segment_cache(cache);
  cache->fail_fetch = true;
  cache->fail_put = true;
  Recorder rec;
  ::testing::internal::CaptureStderr();
  run(single_track({still("c0", 0.0)}), rec.stages());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_whole_file(output_), "<c0>");
  EXPECT_NE(err.find("render_cache lookup failed for base clip c0 — rendering normally"), std::string::npos) << err;
  EXPECT_NE(err.find("storage unreachable"), std::string::npos) << err;
  EXPECT_NE(err.find("render_cache put failed for base clip c0 — continuing (render itself succeeded)"),
            std::string::npos)
      << err;
  ASSERT_EQ(cache->puts.size(), 1u) << "the hash computed before the failed lookup still keys the store";
  EXPECT_EQ(cache->puts[0][0], cache->fetches.at(0)[0]);
}

TEST_F(BasePassTest, AFailedFinalCopyPropagatesAndStillRemovesTheFolder) {
  output_ = work_ + "/no/such/folder/out.mp4";
  Recorder rec;
  EXPECT_THROW(run(single_track(stills(1)), rec.stages()), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(work_ + "/no"));
}

TEST_F(BasePassTest, ExplicitSizeAndRateWinAndKeepTheirKind) {
  Recorder rec;
  render_timeline_base(single_track(stills(1)), *db_, output_, 1280, 720.0, 29.97, nullptr, nullptr, rec.stages());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].width, 1280);
  EXPECT_EQ(rec.calls[0].height, 720);
  EXPECT_TRUE(rec.calls[0].fps.is_number_float());
  EXPECT_EQ(rec.calls[0].fps, 29.97);
  EXPECT_EQ(rec.join_fps, 29.97);
}

}  // namespace
}  // namespace kovtan::timeline_render
