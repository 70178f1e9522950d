#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fsutil.h"
#include "compositing/compositor_entry.h"
#include "compositing/compositor_tables.h"
#include "compositing/frame_compositor.h"
#include "compositing/layer_prerender.h"
#include "compositing/layer_timing.h"
#include "compositing/native_compositor.h"

namespace kovtan::compositing {
namespace {

TEST(Classifier, VerdictsInRuleOrder) {
  using V = LayerVerdict;
  const V ok{true, std::nullopt};
  const V easing{false, "unsupported_easing"}, feather{false, "feathered_mask"},
      geometry{false, "independently_keyframed_mask_geometry"}, masked{false, "masked_layer"},
      dense{false, "dense_keyframes"};
  auto kfs = [](std::initializer_list<Json> list) {
    Json arr = Json::array();
    for (const auto& k : list) arr.push_back(k);
    return Json{{"type", "video"}, {"keyframes", arr}};
  };
  // `n` keyframes a tenth of a second apart, the last one `last`'s.
  auto many = [](std::size_t n, Json last = Json::object()) {
    Json arr = Json::array();
    for (std::size_t i = 0; i < n; ++i) arr.push_back(Json{{"t", 0.1 * i}, {"x", 0.001 * i}});
    for (auto& [k, v] : last.items()) arr.back()[k] = v;
    return Json{{"type", "text"}, {"keyframes", arr}};
  };
  struct Case {
    Json layer;
    V expected;
  } cases[] = {
      {Json{{"type", "video"}}, ok},
      {kfs({}), ok},
      {kfs({{{"t", 0}}}), ok},
      {kfs({{{"t", 0}, {"ease", nullptr}}}), ok},
      {kfs({{{"t", 0}, {"ease", ""}}}), ok},
      {kfs({{{"t", 0}, {"ease", "LINEAR"}}}), ok},
      {kfs({{{"t", 0}, {"ease", "EaseOut"}}}), ok},
      {kfs({{{"t", 0}, {"ease", "ease-in-out"}}}), ok},
      {kfs({{{"t", 0}, {"ease", "bounce"}}}), easing},
      {kfs({{{"t", 0}, {"ease", "elastic"}}}), easing},
      {kfs({{{"t", 0}, {"ease", "hold"}}}), easing},
      {kfs({{{"t", 0}, {"ease", "spring"}}}), easing},
      {kfs({{{"t", 0}, {"mask_feather_px", nullptr}}}), ok},
      {kfs({{{"t", 0}, {"mask_feather_px", 0}}}), ok},
      {kfs({{{"t", 0}, {"mask_feather_px", -3}}}), ok},
      {kfs({{{"t", 0}, {"mask_feather_px", 0.5}}}), feather},
      {kfs({{{"t", 0}, {"mask_feather_px", 2}}}), feather},
      {kfs({{{"t", 0}, {"x", 0.3}, {"mask_x", 0.3}}}), ok},
      {kfs({{{"t", 0}, {"mask_x", 0.0}}}), ok},
      {kfs({{{"t", 0}, {"scale", 1}, {"mask_w", 1.0}}}), ok},
      {kfs({{{"t", 0}, {"mask_w", 1.2}}}), geometry},
      {kfs({{{"t", 0}, {"scale", 2}, {"mask_w", 2}, {"mask_h", 1}}}), geometry},
      {kfs({{{"t", 0}, {"ease", "bounce"}, {"mask_feather_px", 4}}}), easing},
      {kfs({{{"t", 0}}, {{"t", 1}}, {{"t", 2}, {"mask_feather_px", 1}}}), feather},
      {Json{{"type", "audio_cue"}, {"keyframes", Json::array({{{"t", 0}, {"ease", "bounce"}}})}}, ok},
      {Json{{"type", "video"}, {"mask", "circle"}}, masked},
      {Json{{"type", "video"}, {"mask", "none"}}, ok},
      {Json{{"type", "video"}, {"mask", "circle"}, {"keyframes", Json::array({{{"t", 0}, {"mask_feather_px", 3}}})}},
       feather},
      {many(kMaxFilterGraphKeyframes), ok},
      {many(kMaxFilterGraphKeyframes + 1), dense},
      {many(2000), dense},
      {many(2000, {{"ease", "bounce"}}), easing},
      {many(2000, {{"mask_feather_px", 2}}), feather},
  };
  for (const auto& c : cases) EXPECT_EQ(_classify_single_layer_for_ffmpeg_native(c.layer), c.expected) << c.layer.dump();
  EXPECT_TRUE(_classify_layers_for_ffmpeg_native(Json::array()));
  Json two = Json::array();
  two.push_back(Json{{"type", "video"}});
  two.push_back(kfs({{{"t", 0}, {"ease", "bounce"}}}));
  EXPECT_FALSE(_classify_layers_for_ffmpeg_native(two));
  EXPECT_THROW(_classify_single_layer_for_ffmpeg_native(Json{{"keyframes", Json::array({1})}}), std::invalid_argument);
}

TEST(CompositorEntry, NoLayersIsAFailureRecordAndRunsNothing) {
  for (const Json& layers : {Json::array(), Json(nullptr)}) {
    CompositeResult r = composite_layers_ffmpeg_native("/nonexistent/base.mp4", "/nonexistent/out.mp4", layers);
    EXPECT_EQ(r.json(), (Json{{"success", false}, {"error", "No layers provided"}, {"operation", "composite_layers_ffmpeg_native"}}));
  }
}

TEST(FrameCompositor, EncoderArgumentsAndFrameCounts) {
  const auto plain = frame_encoder_args("/b.mp4", "/o.mp4", 320, 180, 30.0, std::nullopt, false, 4.0);
  ASSERT_EQ(plain.size(), 42u);
  // The RGB frames are written with the BT.709 matrix in limited range, and the file is tagged so.
  EXPECT_EQ(std::vector<std::string>(plain.begin() + 20, plain.end()),
            (std::vector<std::string>{"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v",
                                      "libx264", "-crf", "18", "-preset", "fast", "-pix_fmt", "yuv420p",
                                      "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                                      "-color_range", "tv", "-c:a", "aac", "-shortest", "/o.mp4"}));
  // Cues alone are brought to the export's sound format.
  auto cued = frame_encoder_args("/b.mp4", "/o.mp4", 320, 180, 30.0, "/c.wav", false, 4.0);
  ASSERT_EQ(cued.size(), 44u);
  EXPECT_EQ(std::vector<std::string>(cued.begin() + 14, cued.begin() + 22),
            (std::vector<std::string>{"-i", "/c.wav", "-filter_complex",
                                      "[1:a]aformat=sample_rates=48000:channel_layouts=stereo[aout]", "-map", "0:v",
                                      "-map", "[aout]"}));
  auto mixed = frame_encoder_args("/b.mp4", "/o.mp4", 320, 180, 29.97, "/c.wav", true, 4.004);
  ASSERT_EQ(mixed.size(), 46u);
  EXPECT_EQ(mixed[9], "320x180");
  EXPECT_EQ(mixed[11], "29.97");
  // The mix is padded and cut to the frames written, whatever the length of the base's own sound.
  EXPECT_EQ(mixed[19],
            "[1:a][2:a]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,apad,atrim=end=4.004[aout]");
  EXPECT_EQ(frame_encoder_args("/b.mp4", "/o.mp4", 320, 180, 30.0, std::nullopt, false, 4.0)[11], "30.0");
  struct Case {
    double duration, fps;
    long long frames;
  } cases[] = {{10, 30.0, 300}, {0.5, 21.0, 10}, {0.5, 23.0, 12}, {0, 30.0, 1}};
  for (const auto& c : cases) EXPECT_EQ(base_frame_count(c.duration, c.fps), c.frames) << c.duration << "@" << c.fps;
}

TEST(FrameCompositor, StaticEligibility) {
  auto scales = [](std::initializer_list<Json> s) {
    Json out = Json::array();
    for (const auto& v : s) out.push_back({{"t", 0}, {"scale", v}});
    return out;
  };
  struct Case {
    Json layer;
    const char* type;
    Json keyframes;
    bool expected;
  } cases[] = {
      {Json::object(), "text", scales({1, 2}), false},
      {Json::object(), "text", scales({1.5, 1.5}), true},
      {Json{{"animation_in", "fade"}}, "text", scales({1.5}), false},
      {Json{{"words", true}}, "text", scales({1}), false},
      {Json{{"animation_out", ""}}, "text", scales({1}), true},
      {Json{{"animation_in", "fade"}}, "shape", scales({2, 2.0}), true},
      {Json::object(), "text", Json::array({{{"t", 0}}, {{"t", 1}, {"scale", 1.0}}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(static_eligible(c.layer, c.type, c.keyframes), c.expected) << c.layer.dump();
}

// Draws text frames whose size grows after the first frame, so the stream takes the larger size.
class GrowingDrawer : public LayerDrawer {
 public:
  TextAnimationState text_animation_state(const Json&, double, double) const override { return {}; }
  cv::Mat render_text_layer(const Json&, double, int, const TextAnimationState&, double local_t, double) const override {
    return local_t < 0.01 ? cv::Mat(40, 100, CV_8UC4, cv::Scalar(255, 0, 0, 255))
                          : cv::Mat(50, 110, CV_8UC4, cv::Scalar(0, 255, 0, 255));
  }
};

TEST(LayerPrerender, FrameCountsSizesAndChain) {
  struct Case {
    double start, end, fps;
    long long frames;
  } cases[] = {{0, 2.5, 30, 75}, {0, 0.1, 25, 2}, {0, 0.3, 25, 8}, {0, 0.02, 25, 1}, {3, 1, 25, 1}};
  for (const auto& c : cases) EXPECT_EQ(layer_frame_count(c.start, c.end, c.fps), c.frames);

  const std::string dir = fsutil::make_private_dir(fsutil::temp_dir(), "prerender_test_");
  GrowingDrawer drawer;
  std::size_t budget = 1 << 20;
  const Json layer = {{"type", "text"}, {"animation_in", "slide"}};
  PrerenderedLayer p = prerender_layer(0, layer, "text", 2.0, 2.1, Json::array({{{"t", 0}}}), 320, 180, 25.0, dir,
                                       "0:v", drawer, budget);
  // Two pixels of room each way beyond the largest frame, for the overlay's even placement.
  EXPECT_EQ(p.layer_w, 112);
  EXPECT_EQ(p.layer_h, 52);
  ASSERT_EQ(p.job->frames.size(), 3u);  // 2.1 - 2.0 is a little over 0.1: 2.5000000000000022 frames round to 3
  EXPECT_EQ(p.input_args, (std::vector<std::string>{"-f", "rawvideo", "-pix_fmt", "rgba", "-s", "112x52", "-framerate",
                                                    "25.0", "-i", dir + "/layer_0.fifo"}));
  // The first (smaller) frame goes where the frame loop puts it, its corner at (110, 70) of the 320 x 180
  // picture: 6 px into a canvas whose corner the overlay puts at (104, 64). The larger one at (105, 65) is
  // 1 px in.
  auto alpha_at = [&](std::size_t frame, int x, int y) {
    return static_cast<unsigned char>((*p.job->frames[frame])[(y * 112 + x) * 4 + 3]);
  };
  EXPECT_EQ(alpha_at(0, 5, 20), 0);
  EXPECT_EQ(alpha_at(0, 6, 6), 255);
  EXPECT_EQ(alpha_at(0, 105, 45), 255);
  EXPECT_EQ(alpha_at(0, 106, 46), 0);
  EXPECT_EQ(alpha_at(1, 0, 0), 0);
  EXPECT_EQ(alpha_at(1, 1, 1), 255);
  EXPECT_EQ(alpha_at(1, 110, 50), 255);
  EXPECT_EQ(alpha_at(1, 111, 51), 0);
  // The repeats share one buffer.
  EXPECT_EQ(p.job->frames[1].get(), p.job->frames[2].get());
  EXPECT_NE(p.chain_part.find(")+(if(lt((t-2.0),0.5)"), std::string::npos) << p.chain_part;
  EXPECT_EQ(p.chain_part.rfind("[1:v]format=rgba,null[l0a];[l0a]setpts=PTS-STARTPTS+round((2.0)/TB)[l0p];[l0p]null[l0o];[0:v][l0o]overlay=", 0), 0u)
      << p.chain_part;
  // Enabled on frames 50 to 52 (2.1 s is frame 52.5), with half a frame of room each way.
  EXPECT_NE(p.chain_part.find(":enable='between(t,1.98,2.1)':eval=frame[comp0]"), std::string::npos);
  EXPECT_EQ(budget, (1u << 20) - 2u * 112 * 52 * 4);

  std::size_t tiny = 1000;
  EXPECT_THROW(prerender_layer(1, layer, "text", 0, 1, Json::array({{{"t", 0}}}), 320, 180, 25.0, dir, "0:v", drawer,
                               tiny),
               PrerenderBudgetExceeded);
  fsutil::remove_tree(dir);
}

// Records the local times it is asked to draw at.
class TimeRecordingDrawer : public LayerDrawer {
 public:
  mutable std::vector<double> times;
  TextAnimationState text_animation_state(const Json&, double, double) const override { return {}; }
  cv::Mat render_text_layer(const Json&, double, int, const TextAnimationState&, double local_t, double) const override {
    times.push_back(local_t);
    return cv::Mat(4, 4, CV_8UC4, cv::Scalar(0, 0, 0, static_cast<int>(times.size())));
  }
};

// The stream runs through the window's end, so that the overlay, enabled at t = end, shows the layer as it
// is then; but never to or past the base's end, which no output frame reaches.
TEST(LayerPrerender, DrawnFramesRunThroughTheWindowsEnd) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double start, end, fps, base_end;
    long long frames;
  } cases[] = {
      {"2.5 s at 30: frame 75 is the end", 0, 2.5, 30, inf, 76},
      {"on the grid, later start", 0.4, 1.2, 25, 2.0, 21},
      {"0.1 s at 25: 2.5 frames", 0, 0.1, 25, inf, 3},
      {"0.3 s at 25: 7.5 frames round to 8", 0, 0.3, 25, inf, 8},
      {"1.03 s at 25: 25.75 round to 26", 0, 1.03, 25, inf, 26},
      {"0.2 to 1.2 a hair short of 1 s", 0.2, 1.2, 25, inf, 26},
      {"ends with the base", 0, 2.0, 25, 2.0, 50},
      {"runs past the base", 1.0, 3.0, 25, 2.0, 50},
      {"a base of no length", 0, 2.0, 25, 0.0, 50},
      {"0.02 s", 0, 0.02, 25, inf, 1},
      {"end before start", 3, 1, 25, inf, 1},
      // Between output frames: frames 16 (0.533 s) to 51 (1.7 s) show it.
      {"0.53 to 1.73 at 30", 0.53, 1.73, 30, inf, 36},
      {"0.39 to 1.59 at 25: frames 10 to 39", 0.39, 1.59, 25, 2.0, 30},
      {"0.39 to 2.0, the base's end at 2.0", 0.39, 2.0, 25, 2.0, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layer_drawn_frame_count(c.start, c.end, c.fps, c.base_end), c.frames) << c.name;
  }

  const std::string dir = fsutil::make_private_dir(fsutil::temp_dir(), "prerender_test_");
  TimeRecordingDrawer drawer;
  std::size_t budget = 1 << 20;
  PrerenderedLayer p = prerender_layer(0, {{"type", "text"}}, "text", 0.2, 1.2, Json::array({{{"t", 0}}}), 320, 180,
                                       25.0, dir, "0:v", drawer, budget, 2.0);
  ASSERT_EQ(drawer.times.size(), 26u);
  EXPECT_EQ(p.job->frames.size(), 26u);
  EXPECT_EQ(drawer.times.front(), 0.0);
  EXPECT_DOUBLE_EQ(drawer.times[10], 0.4);
  EXPECT_EQ(drawer.times.back(), 1.2 - 0.2) << "the last frame is the layer at its end";

  // A start between output frames: each frame is the layer at the time of the output frame that shows it
  // (16 / 30 - 0.53 for the first), and the stream is placed on that frame, not a truncated one before it.
  drawer.times.clear();
  budget = 1 << 20;
  PrerenderedLayer off = prerender_layer(1, {{"type", "text"}}, "text", 0.53, 1.73, Json::array({{{"t", 0}}}), 320,
                                         180, 30.0, dir, "0:v", drawer, budget);
  ASSERT_EQ(drawer.times.size(), 36u);
  for (std::size_t i = 0; i < drawer.times.size(); ++i) {
    EXPECT_DOUBLE_EQ(drawer.times[i], static_cast<double>(16 + i) / 30.0 - 0.53) << i;
  }
  EXPECT_NE(off.chain_part.find("setpts=PTS-STARTPTS+round((0.5333333333333333)/TB)"), std::string::npos)
      << off.chain_part;
  EXPECT_NE(off.chain_part.find(":enable='between(t,0.53,1.73)'"), std::string::npos) << off.chain_part;
  fsutil::remove_tree(dir);
}

TEST(NativeCompositor, AVideoLayersFramesMeetTheBasesGridAtItsFirstOutputFrame) {
  // The lead is the frame rule's reach (half the shorter of a source frame and an output frame, less the
  // microsecond that sends a tie to the earlier frame) plus the way from the layer's start to its first output
  // frame; a start a hair off a frame (0.1 s is 3.0000000000000004 frames at 30) is on it.
  constexpr double tie = 1e-6;
  const struct {
    double start_s, fps, source_fps;
    long long first_frame;
    double lead_s;
  } cases[] = {
      {1.5, 30.0, 60000.0 / 1001, 45, 0.5 * 1001 / 60000 - tie},
      {1.52, 30.0, 50.0, 46, 46 / 30.0 - 1.52 + 0.01 - tie},
      {0.1, 30.0, 24.0, 3, 0.5 / 30 - tie},   // a slower source: half an output frame
      {0.0, 30.0, 0.0, 0, 0.5 / 30 - tie},    // a source without a rate: half an output frame
      {-0.05, 30.0, 10.0, -1, -1 / 30.0 + 0.05 + 0.5 / 30 - tie},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_s);
    EXPECT_EQ(first_output_frame(c.start_s, c.fps), c.first_frame);
    EXPECT_NEAR(conform_lead_s(c.start_s, c.fps, c.source_fps), c.lead_s, 1e-12);
  }
  // The layer keeps no frame past the base's last: a base of 90 frames leaves 44 to a layer from frame 46,
  // none to one that starts at its end.
  EXPECT_NE(video_layer_timing(1.52, "30/1", 30.0, 50.0, 90).conform.find(",trim=end_frame=44"), std::string::npos);
  EXPECT_DOUBLE_EQ(video_layer_timing(1.52, "30/1", 30.0, 50.0, 90).first_frame_s, 46 / 30.0);
  EXPECT_NE(video_layer_timing(3.0, "30/1", 30.0, 50.0, 90).conform.find(",trim=end_frame=0"), std::string::npos);
}

TEST(NativeCompositor, VideoChainAndScaleText) {
  const Json kfs = Json::array({{{"t", 0}, {"scale", 2}}});
  // A 50 fps source over a 5 s base at 30 fps, from 2 s on.
  const std::string chain =
      video_layer_chain(0, 2.0, 5.0, kfs, 30.0, 320, 180, "0:v", video_layer_timing(2.0, "30/1", 30.0, 50.0, 150));
  EXPECT_EQ(chain,
            "[1:v]settb=AVTB,setpts=PTS-(0.009999000000000001)/TB,tpad=stop_mode=clone:stop=1,fps=30/1:start_time=0:"
            "round=up,trim=end_frame=90,"
            "format=rgba[l0fmt];[l0fmt]setpts=PTS-STARTPTS,null[l0a];[l0a]setpts=PTS-STARTPTS+round((2.0)/TB)[l0p];"
            "[l0p]null[l0r];[l0r]scale=w='iw*(2)':h='ih*(2)'[l0o];[0:v][l0o]overlay=x='(W/2)+((if(gte(((t-2.0)),(0)),"
            "(0.0),(0.0))))*(W/2)-(w/2)':y='(H/2)+((if(gte(((t-2.0)),(0)),(0.0),(0.0))))*(H/2)-(h/2)':enable='between(t,"
            "1.9833333333333334,4.983333333333333)':eval=frame[comp0]");
  bool per_frame = true;
  EXPECT_EQ(video_scale_text(Json::array({{{"t", 0}, {"scale", 0.5000001}}, {{"t", 1}, {"scale", 0.5}}}), "t", per_frame),
            "0.5");
  EXPECT_FALSE(per_frame);
  const std::string e = video_scale_text(Json::array({{{"t", 0}, {"scale", 0.5}}, {{"t", 1}, {"scale", 1}}}), "t", per_frame);
  EXPECT_TRUE(per_frame);
  EXPECT_EQ(e.rfind("if(gte((t),(1)),(1),", 0), 0u);
}

}  // namespace
}  // namespace kovtan::compositing
