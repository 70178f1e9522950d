// The render driver on the capsule-backed services of a render job, with its passes watched by the test:
// which track is the base and which are layers, what size, rate and audio settings each pass gets, how a
// RenderError becomes a failure result while other errors pass through, and that the plan never matters.
#include "render/render_timeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "capsule/capsule_runtime.h"
#include "common/errors.h"
#include "common/services.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

Track track(const std::string& id, const Json& kind, const Json& index, size_t clips = 1, bool hidden = false) {
  Track t{.id = id, .kind = kind, .index = index, .hidden = hidden};
  for (size_t i = 0; i < clips; ++i) t.clips.push_back(Clip{.id = id + "_c" + std::to_string(i), .out_point_s = 1.0});
  return t;
}

std::vector<std::string> ids(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.id.get<std::string>());
  return out;
}

// What the watched passes were handed.
struct Seen {
  int base_calls = 0;
  Json base_args;  // [output_path, width, height, fps, audio_bitrate, audio_sample_rate]
  std::vector<std::vector<std::string>> layer_calls;
  Json layer_sizes;  // [base_output_path, width, height, fps]
  Json plan_sizes;   // [width, height, fps]
};

class RenderTimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fs::temp_directory_path() / ("render_timeline_test_" + std::to_string(::getpid()));
    fs::create_directories(work_);
    capsule_runtime::install(Json{{"kind", "render"}, {"timeline", {{"_id", "tl"}}}, {"docs", Json::object()}},
                             work_.string());
  }
  void TearDown() override {
    services::reset();
    fs::remove_all(work_);
  }

  RenderPasses watched() {
    RenderPasses p;
    p.base = [this](const Timeline&, const services::DocumentDatabase&, const std::string& out, const Json& w,
                    const Json& h, const Json& fps, const Json& bitrate, const Json& rate) {
      ++seen_.base_calls;
      seen_.base_args = Json::array({out, w, h, fps, bitrate, rate});
    };
    p.layers = [this](const std::vector<Track>& layers, const std::string& base_out, const services::DocumentDatabase&,
                      const Timeline&, const Json& w, const Json& h, const Json& fps) {
      seen_.layer_calls.push_back(ids(layers));
      seen_.layer_sizes = Json::array({base_out, w, h, fps});
      return base_out;
    };
    p.plan = [this](const Timeline& tl, const services::DocumentDatabase* db, const std::optional<Json>& w,
                    const std::optional<Json>& h, const std::optional<Json>& fps) {
      EXPECT_NE(db, nullptr);
      seen_.plan_sizes = Json::array({w.value_or("absent"), h.value_or("absent"), fps.value_or("absent")});
      return render_planning::RenderPlan{tl.id, tl.revision, {}};
    };
    return p;
  }

  fs::path work_;
  Seen seen_;
};

TEST(RenderTimelineTracks, TheLowestVisiblePictureTrackIsTheBaseAndTheRestAreLayers) {
  struct Case {
    const char* what;
    std::vector<Track> tracks;
    std::vector<std::string> picture;  // base first
  } cases[] = {
      {"equal lowest index: timeline order decides",
       {track("a", "video", 0), track("b", "video", 0), track("c", "overlay", 1)},
       {"a", "b", "c"}},
      {"a hidden lower track is neither base nor layer",
       {track("top", "video", 2), track("hid", "video", 0, 1, true), track("low", "video", 1)},
       {"low", "top"}},
      {"an overlay track can be the base", {track("v", "video", 3), track("o", "overlay", 1)}, {"o", "v"}},
      {"audio tracks and empty tracks are never pictures",
       {track("aud", "audio", 0), track("empty", "video", 0, 0), track("v", "video", 5), track("t", "text", 0)},
       {"v"}},
      {"indices sort numerically, reals among integers",
       {track("x", "video", 10), track("y", "video", 2.5), track("z", "video", 9)},
       {"y", "z", "x"}},
      {"nothing visible", {track("aud", "audio", 0), track("hid", "overlay", 0, 2, true)}, {}},
  };
  for (const auto& c : cases) {
    Timeline tl{.tracks = c.tracks};
    EXPECT_EQ(ids(_picture_tracks(tl)), c.picture) << c.what;
    std::vector<std::string> layers = c.picture;
    if (!layers.empty()) layers.erase(layers.begin());
    EXPECT_EQ(ids(_layer_tracks(tl)), layers) << c.what;
  }
}

TEST_F(RenderTimelineTest, BaseGetsTheFittedQualityAsItIsAndLayersTheEffectiveSizes) {
  Timeline tl{.fps = 25, .width = 1080, .height = 1920,
              .tracks = {track("base", "video", 0), track("top", "overlay", 1), track("mid", "video", 1)}};
  RenderResult r = render_timeline(tl, "/out/x.mp4", Json{{"preset", "720p"}, {"fps", 30.0}}, watched());
  EXPECT_EQ(r.json(), (Json{{"success", true}, {"error", nullptr}, {"operation", "render_timeline"},
                            {"output_path", "/out/x.mp4"}}));
  EXPECT_EQ(seen_.base_args, Json::array({"/out/x.mp4", 720, 1280, 30.0, "128k", 44100}));
  EXPECT_EQ(seen_.layer_calls, (std::vector<std::vector<std::string>>{{"top", "mid"}}));
  EXPECT_EQ(seen_.layer_sizes, Json::array({"/out/x.mp4", 720, 1280, 30.0}));
  EXPECT_EQ(seen_.plan_sizes, Json::array({720, 1280, 30.0}));
  EXPECT_TRUE(seen_.plan_sizes[2].is_number_float());

  // Without a quality the base pass gets nulls (it falls back itself); the layers get the timeline's own.
  RenderResult plain = render_timeline(tl, "/out/y.mp4", nullptr, watched());
  EXPECT_TRUE(plain.success());
  EXPECT_EQ(seen_.base_args, Json::array({"/out/y.mp4", nullptr, nullptr, nullptr, nullptr, nullptr}));
  EXPECT_EQ(seen_.layer_sizes, Json::array({"/out/y.mp4", 1080, 1920, 25}));
}

TEST_F(RenderTimelineTest, OneVisibleTrackNeverReachesTheLayerPass) {
  Timeline tl{.tracks = {track("v", "video", 0), track("a", "audio", 1), track("h", "video", 2, 1, true)}};
  RenderResult r = render_timeline(tl, "", nullptr, watched());
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.at("output_path"), "");  // an empty text is a path, not a request for one
  EXPECT_EQ(seen_.base_calls, 1);
  EXPECT_TRUE(seen_.layer_calls.empty());
}

TEST_F(RenderTimelineTest, RenderErrorsBecomeFailureResultsAndOtherErrorsPassThrough) {
  Timeline tl{.tracks = {track("v", "video", 0), track("top", "video", 1)}};
  const Json failure_keys = Json::array({"success", "error", "operation"});
  auto keys = [](const RenderResult& r) {
    Json out = Json::array();
    for (const auto& [k, v] : r.json().items()) out.push_back(k);
    return out;
  };

  // A bad quality stops everything before any pass.
  RenderResult bad_quality = render_timeline(tl, "/o.mp4", "8K", watched());
  EXPECT_FALSE(bad_quality.success());
  EXPECT_EQ(keys(bad_quality), failure_keys);
  EXPECT_EQ(bad_quality.error()->rfind("Unknown render quality '8K' — valid presets are: ", 0), 0u);
  EXPECT_EQ(seen_.base_calls, 0);
  EXPECT_TRUE(seen_.plan_sizes.is_null());

  struct Case {
    const char* where;
    bool base_throws;
  } cases[] = {{"base", true}, {"layers", false}};
  for (const auto& c : cases) {
    RenderPasses p = watched();
    auto fail = [] { throw RenderError("Timeline has no video clips to render"); };
    if (c.base_throws) {
      p.base = [fail](auto&&...) { fail(); };
    } else {
      p.layers = [fail](auto&&...) -> std::string { fail(); return {}; };
    }
    RenderResult r = render_timeline(tl, "/o.mp4", nullptr, p);
    EXPECT_EQ(r.json(), (Json{{"success", false}, {"error", "Timeline has no video clips to render"},
                              {"operation", "render_timeline"}}))
        << c.where;
  }

  RenderPasses p = watched();
  p.base = [](auto&&...) { throw CapsuleAccessError("no media URL for storage key 'k'"); };
  EXPECT_THROW(render_timeline(tl, "/o.mp4", nullptr, p), CapsuleAccessError);
  p = watched();
  p.base = [](auto&&...) { throw std::invalid_argument("invalid literal for int() with base 10: '2.5'"); };
  EXPECT_THROW(render_timeline(tl, "/o.mp4", nullptr, p), std::invalid_argument);
}

TEST_F(RenderTimelineTest, WithoutAnOutputPathTheJobsStorageRefuses) {
  Timeline tl{.tracks = {track("v", "video", 0)}};
  try {
    render_timeline(tl, std::nullopt, nullptr, watched());
    ADD_FAILURE() << "rendered without an output path";
  } catch (const CapsuleAccessError& e) {
    EXPECT_STREQ(e.what(), "server output paths is not available in local renders");
  }
  EXPECT_EQ(seen_.base_calls, 0);
}

TEST_F(RenderTimelineTest, AFailingPlannerIsLoggedAndTheRenderGoesOn) {
  Timeline tl{.tracks = {track("v", "video", 0)}};
  RenderPasses p = watched();
  p.plan = [](auto&&...) -> render_planning::RenderPlan { throw std::runtime_error("classifier exploded"); };
  ::testing::internal::CaptureStderr();
  RenderResult r = render_timeline(tl, "/o.mp4", nullptr, p);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.success());
  EXPECT_EQ(seen_.base_calls, 1);
  EXPECT_NE(err.find("render_planning.build_render_plan failed — continuing without a plan"), std::string::npos)
      << err;
  EXPECT_NE(err.find("classifier exploded"), std::string::npos) << err;
}

TEST_F(RenderTimelineTest, LayersThisBuildCannotDrawAreRefusedBeforeTheBasePass) {
  Track title = track("title", "overlay", 1);
  title.clips[0] = Clip{.id = "c1", .source_kind = "react_scene", .out_point_s = 1.0, .generator = Json{{"component_id", "x"}}};
  Timeline tl{.tracks = {track("v", "video", 0), title}};
  RenderPasses p = watched();
  p.layers = nullptr;  // the build's own overlay pass
  p.plan = nullptr;
  RenderResult r = render_timeline(tl, "/o.mp4", nullptr, p);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error(),
            "Scene layers are not supported by this build of the engine — remove clip 'c1' to render this timeline "
            "on this computer");
  EXPECT_EQ(seen_.base_calls, 0);  // refused before any clip is encoded
}

TEST(RenderPlanLog, LineCarriesTheCountsRatiosAndReasonsInOrder) {
  using render_planning::ClipRenderPlan;
  render_planning::RenderPlan plan{"tl_1", 7, {}};
  plan.clip_plans = {
      ClipRenderPlan{"a", "t", true, std::nullopt, "hit"},
      ClipRenderPlan{"b", "t", false, "feathered_mask", "miss"},
      ClipRenderPlan{"c", "t", false, "unsupported_easing", "unknown"},
      ClipRenderPlan{"d", "t", false, "feathered_mask", "miss"},
      ClipRenderPlan{"e", "t", false, "", "unknown"},
      ClipRenderPlan{"f", "t", true, std::nullopt, "unknown"},
  };
  EXPECT_EQ(_plan_log_line(plan),
            "render_plan: timeline=tl_1 revision=7 layer_clips=6 fast_path=2/6 (33%) cache=1/3 checked (33% hit) "
            "reject_reasons={'feathered_mask': 2, 'unsupported_easing': 1}");
  render_planning::RenderPlan one{"x", 0, {ClipRenderPlan{"a", "t", true, std::nullopt, "unknown"}}};
  EXPECT_EQ(_plan_log_line(one),
            "render_plan: timeline=x revision=0 layer_clips=1 fast_path=1/1 (100%) cache=0/0 checked (0% hit) "
            "reject_reasons={}");
}

}  // namespace
}  // namespace kovtan::timeline_render
