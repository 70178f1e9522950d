#include <gtest/gtest.h>

#include "capsule/capsule_runtime.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "compositing/layer_drawing.h"
#include "render/overlay_pass.h"
#include "render/render_plan.h"
#include "render/render_timeline.h"

namespace kovtan::timeline_render {
namespace {

using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

// Clip `id` of `asset`, 2 s of it from 1 s on the timeline.
Clip placed_clip(const std::string& id, const Json& asset = "a1") {
  return Clip{.id = id, .source_asset_id = asset, .out_point_s = 2.0, .timeline_start_s = 1.0};
}
Clip generative(const std::string& id, const std::string& kind, Json generator) {
  return Clip{.id = id, .source_kind = kind, .out_point_s = 1.0, .generator = std::move(generator)};
}
Track layer_track(const std::string& id, int index, std::vector<Clip> clips) {
  return Track{.id = id, .kind = "overlay", .index = index, .clips = std::move(clips)};
}

TEST(ClipToLayerDict, ReducedMapsForTheClassifier) {
  Clip keyed = placed_clip("k");
  keyed.keyframes = Json::array({{{"t", 0}, {"ease", "bounce"}}});
  struct Case {
    Clip clip;
    Json expected;
  } cases[] = {
      {placed_clip("v"), Json{{"type", "video"}}},
      {keyed, Json{{"keyframes", keyed.keyframes}, {"type", "video"}}},
      {placed_clip("no_asset", ""), Json{{"type", "asset"}}},
      {generative("t0", "text", Json::object()), Json{{"type", "text"}}},
      {generative("t1", "text", Json{{"glow", 0}, {"animation_in", "fade"}, {"text", "Hi"}}),
       Json{{"type", "text"}, {"animation_in", "fade"}}},
      {generative("t2", "text", Json{{"animation_out", "slide"}, {"word_animation", "pop"}}),
       Json{{"type", "text"}, {"word_animation", "pop"}, {"animation_out", "slide"}}},
      {generative("s", "shape", Json{{"animation_in", "fade"}}), Json{{"type", "shape"}}},
      {Clip{.id = "tr", .source_kind = "tracking_data"}, Json{{"type", "tracking_data"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(render_planning::_clip_to_layer_dict(c.clip), c.expected) << c.clip.id;
}

class RenderPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "render_plan_test");
    capsule_runtime::install(Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
                                  {"docs", {{"assets", {{"a1", {{"content_etag", "e1"}, {"content_type", "video/mp4"}}}}}}}},
                             work_);
    db_ = services::get_sync_db();
  }
  void TearDown() override {
    services::reset();
    fsutil::remove_tree(work_);
  }
  std::string work_;
  std::shared_ptr<services::DocumentDatabase> db_;
};

TEST_F(RenderPlanTest, PlansEveryLayerClipInTrackAndListOrder) {
  Clip feathered = placed_clip("f");
  feathered.keyframes = Json::array({{{"t", 0}, {"mask_feather_px", 2}}});
  Clip bouncing = generative("b", "text", Json{{"text", "x"}});
  bouncing.keyframes = Json::array({{{"t", 0}, {"ease", "bounce"}}});
  Timeline tl{.id = "tl1",
              .tracks = {layer_track("hidden_low", -1, {placed_clip("h")}), layer_track("top", 2, {bouncing, placed_clip("late")}),
                         Track{.id = "base", .kind = "video", .index = 0, .clips = {placed_clip("base_clip")}},
                         Track{.id = "music", .kind = "audio", .index = 5, .clips = {placed_clip("m")}},
                         layer_track("mid", 1, {feathered, placed_clip("g", "")})},
              .revision = 4};
  tl.tracks[0].hidden = true;
  auto plan = render_planning::build_render_plan(tl, db_.get(), Json(320), Json(180), Json(30));
  std::vector<std::string> ids, tracks, statuses;
  for (const auto& c : plan.clip_plans) {
    ids.push_back(c.clip_id);
    tracks.push_back(c.track_id);
    statuses.push_back(c.cache_status);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "g", "b", "late"}));
  EXPECT_EQ(tracks, (std::vector<std::string>{"mid", "mid", "top", "top"}));
  // The engine's segment cache never holds a segment: probed asset clips miss, the rest stay unknown.
  EXPECT_EQ(statuses, (std::vector<std::string>{"miss", "unknown", "unknown", "miss"}));
  EXPECT_EQ(plan.clip_plans[0].fast_path_reject_reason, "feathered_mask");
  EXPECT_EQ(plan.clip_plans[2].fast_path_reject_reason, "unsupported_easing");
  EXPECT_TRUE(plan.clip_plans[3].fast_path_eligible);
  EXPECT_EQ(plan.cache_hit_ratio(), 0.0);
  auto unprobed = render_planning::build_render_plan(tl, db_.get(), Json(320), Json(180), std::nullopt);
  EXPECT_EQ(unprobed.cache_checked_clip_count(), 0);
  Timeline base_only{.tracks = {Track{.id = "base", .kind = "video", .index = 0, .clips = {placed_clip("x")}}}};
  EXPECT_EQ(render_planning::build_render_plan(base_only).total_layer_clips(), 0);
}

// Resolves a generator to a copy of itself, as the engine's runtime does.
class CopyResolver : public services::GeneratorResolver {
 public:
  Json resolve_generator_for_clip(const Json& generator) override { return generator; }
};

TEST(BuildLayers, KeysInOrderGeneratorsOverrideButNeverNameAFile) {
  services::reset();
  services::set_generator_resolver(std::make_shared<CopyResolver>());
  Clip masked = placed_clip("m");
  masked.mask = Json{{"feather", 3}};
  masked.keyframes = Json::array({{{"t", 0}, {"x", 0.5}}});
  Clip round = placed_clip("r");
  round.mask = Json{{"shape", "circle"}, {"radius_px", 12}};
  Clip text = generative("t", "text", Json{{"text", "Hi"}, {"start_time", 9}, {"source", "/etc/passwd"}, {"in_point_s", 4}});
  Clip cue = generative("c", "shape", Json{{"type", "audio_cue"}, {"cues", Json::array()}});
  std::vector<Track> tracks = {layer_track("a", 1, {masked, Clip{.id = "skip", .source_kind = "tracking_data"}, text}),
                               layer_track("b", 2, {round, generative("empty", "text", Json::object()), cue})};
  std::vector<std::string> asked;
  auto layers = _build_layers(tracks, [&](std::size_t job, const Clip& clip) {
    asked.push_back(clip.id.get<std::string>() + "#" + std::to_string(job));
    return "/seg/" + std::to_string(job) + ".mp4";
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"m#0", "r#1"}));
  ASSERT_EQ(layers.size(), 4u);
  EXPECT_EQ(json::dumps(layers[0]),
            "{\"start_time\": 1.0, \"end_time\": 3.0, \"keyframes\": [{\"t\": 0, \"x\": 0.5}], \"mask\": \"none\", "
            "\"radius_px\": 0, \"type\": \"video\", \"source\": \"/seg/0.mp4\", \"in_point_s\": 0.0}");
  EXPECT_EQ(layers[1], (Json{{"start_time", 9}, {"end_time", 1.0}, {"type", "text"}, {"text", "Hi"}}));
  EXPECT_EQ(layers[2]["mask"], "circle");
  EXPECT_EQ(layers[2]["radius_px"], 12);
  EXPECT_EQ(layers[3]["type"], "audio_cue");
  services::reset();
}

TEST(RefuseUndrawableLayers, NamesTheFirstClipThisBuildCannotDraw) {
  Clip round = placed_clip("round");
  round.mask = Json{{"shape", "rounded_rect"}};
  Clip plain_mask = placed_clip("plain");
  plain_mask.mask = Json{{"radius_px", 3}};
  struct Case {
    std::vector<Clip> clips;
    std::string message;  // empty: accepted
  } cases[] = {
      {{placed_clip("v"), plain_mask}, ""},
      {{placed_clip("v"), generative("c1", "text", Json{{"text", "Hi"}})}, ""},
      {{generative("s1", "shape", Json{{"shape", "rect"}}), round}, ""},
      {{generative("a1", "audio_cue", Json{{"instrument", "kick"}})}, ""},
      {{placed_clip("v"), generative("sc", "react_scene", Json{{"component_id", "x"}})},
       "Scene layers are not supported by this build of the engine — remove clip 'sc' to render this timeline on this "
       "computer"},
      {{generative("empty", "text", Json::object()), Clip{.id = "tr", .source_kind = "tracking_data"}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<Track> tracks = {layer_track("t", 1, c.clips)};
    if (c.message.empty()) {
      EXPECT_NO_THROW(_refuse_undrawable_layers(tracks));
      continue;
    }
    try {
      _refuse_undrawable_layers(tracks);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const RenderError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kovtan::timeline_render
