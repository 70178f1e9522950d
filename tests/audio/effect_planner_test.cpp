#include "audio/effect_planner.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "audio/effect_builders.h"
#include "audio/effect_entries.h"
#include "audio/reverb_graph.h"

namespace kovtan::audio {
namespace {

using Texts = std::vector<std::string>;

Json audio(const char* tag, const Json& filter) { return {{"kind", "audio"}, {"tag", tag}, {"filter", filter}}; }
Json track(const char* kind, const char* filter) { return {{"kind", kind}, {"filter", filter}}; }

const char* const kCompressor = "acompressor=threshold=0.125893:ratio=4.00:attack=20.0:release=250.0:makeup=1.0000";
const char* const kEq = "equalizer=f=1000:t=q:w=1.0:g=3.0";

class AudioEffectPlanner : public ::testing::Test {
 protected:
  // Reverb graphs name afir's option; pin the designed spelling so no ffmpeg is asked.
  void SetUp() override { set_ffmpeg_dialect(FfmpegDialect{}); }
  void TearDown() override { set_ffmpeg_dialect(std::nullopt); }
};

TEST_F(AudioEffectPlanner, NothingToPlan) {
  const AudioPlan empty{};
  EXPECT_EQ(plan_audio_effects(nullptr, "clip", "c0"), empty);
  EXPECT_EQ(plan_audio_effects(Json::array(), "track", "t0"), empty);
  EXPECT_EQ(plan_audio_effects(Json::array({1, "volume=2", nullptr, Json::array()}), "track", "t0"), empty);
  EXPECT_EQ(plan_audio_effects(Json::array({audio("gain", ""), audio("gain", nullptr)}), "clip", "c0"), empty);
}

TEST_F(AudioEffectPlanner, ClipRulesTakeAudioEntriesInStageOrder) {
  const Json effects = Json::array({
      audio("fade", "afade=t=in:st=0:d=1.000:curve=tri"),
      audio("compressor", kCompressor),
      {{"kind", "lut"}, {"filter", "lut3d=x.cube"}},
      {{"kind", "blur"}, {"filter", "gblur=sigma=3"}},
      {{"filter", "eq=contrast=1.2"}},
      {{"kind", "Audio"}, {"tag", "gain"}, {"filter", "volume=2"}},
      audio("eq", kEq),  // no stage: after noise reduction, before the compressor
      audio("noise_reduction", "highpass=f=75,afftdn=nr=18.0:nf=-42.5:tn=1"),
  });
  const AudioPlan plan = plan_audio_effects(effects, "clip", "c3", 10.0);
  EXPECT_EQ(plan.pre, (Texts{"highpass=f=75,afftdn=nr=18.0:nf=-42.5:tn=1", kEq, kCompressor,
                             "afade=t=in:st=0:d=1.000:curve=tri"}));
  EXPECT_EQ(plan.loudness, std::nullopt);
  EXPECT_TRUE(plan.post.empty());
}

TEST_F(AudioEffectPlanner, LoudnessSplitsThePlan) {
  const Json effects = Json::array({
      audio("gain", "volume=0.5"),
      audio("loudness", "loudnorm=I=-16.0:TP=-1.5:LRA=11"),
      audio("compressor", kCompressor),
  });
  const AudioPlan plan = plan_audio_effects(effects, "clip", "c0", 4.0);
  EXPECT_EQ(plan.pre, Texts{kCompressor});
  EXPECT_EQ(plan.loudness, "loudnorm=I=-16.0:TP=-1.5:LRA=11");
  EXPECT_EQ(plan.post, Texts{"volume=0.5"});

  // Without loudness the same gain stays in pre.
  EXPECT_EQ(plan_audio_effects(Json::array({effects[0]}), "clip", "c0").pre, Texts{"volume=0.5"});

  // The later loudness entry decides; a non-loudnorm text stands for the default target.
  const Json two = Json::array({audio("loudness", "loudnorm=I=-23.0:TP=-1.0:LRA=11"), audio("loudness", "anull")});
  const AudioPlan twice = plan_audio_effects(two, "clip", "c0");
  EXPECT_EQ(twice.loudness, build_loudness_filter());
  EXPECT_TRUE(twice.pre.empty());
  EXPECT_TRUE(twice.post.empty());
}

TEST_F(AudioEffectPlanner, ClipFadesAreRefittedToTheClipLength) {
  const Json fade = {{"kind", "audio"},
                     {"tag", "fade"},
                     {"filter", "afade=t=in:st=0:d=9.000:curve=tri"},
                     {"params", {{"fade_in_s", 1.0}, {"fade_out_s", 2.0}, {"curve", "s_curve"}}}};
  EXPECT_EQ(plan_audio_effects(Json::array({fade}), "clip", "c0", 6.0).pre,
            Texts{"afade=t=in:st=0:d=1.000:curve=hsin,afade=t=out:st=4.000:d=2.000:curve=hsin"});
  EXPECT_EQ(plan_audio_effects(Json::array({fade}), "clip", "c0").pre,
            Texts{"afade=t=in:st=0:d=1.000:curve=hsin"});  // no length, no fade-out
  // A fade that gives nothing disappears under clip rules; a track keeps its text.
  const Json nothing = audio("fade", "anull");
  EXPECT_TRUE(plan_audio_effects(Json::array({nothing}), "clip", "c0", 6.0).pre.empty());
  EXPECT_EQ(plan_audio_effects(Json::array({track("fade", "anull")}), "track", "t0").pre, Texts{"anull"});
}

TEST_F(AudioEffectPlanner, CompressorMakeupBelowUnityMovesIntoVolume) {
  const char* base = "acompressor=threshold=0.125893:ratio=4.00:attack=20.0:release=250.0:";
  const auto planned = [&](const std::string& makeup) {
    return plan_audio_effects(Json::array({track("compressor", (base + makeup).c_str())}), "track", "t0").pre.at(0);
  };
  EXPECT_EQ(planned("makeup=1.0000"), std::string(base) + "makeup=1.0000");
  EXPECT_EQ(planned("makeup=0.25"), std::string(base) + "makeup=1,volume=0.2500");
  EXPECT_EQ(planned("makeup=0.5"), std::string(base) + "makeup=1,volume=0.5000");
  EXPECT_EQ(planned("makeup=-0.5"), std::string(base) + "makeup=-0.5");
  EXPECT_EQ(planned("knee=2"), std::string(base) + "knee=2");
  EXPECT_EQ(planned("makeup=0.5:makeup=0.7"), std::string(base) + "makeup=1:makeup=1,volume=0.5000");
  EXPECT_THROW(planned("makeup=1.2.3"), std::invalid_argument);
}

TEST_F(AudioEffectPlanner, ReverbGraphsAreLabelledByTheirPlaceInTheSortedWalk) {
  const std::string reverb = build_reverb_filter();
  const Json effects = Json::array({
      track("reverb", reverb.c_str()),
      track("compressor", kCompressor),
      track("reverb", "afreeverb=room_size=10.0:damping=0.0:wet_gain=-6.00:dry_gain=0.00"),
  });
  const AudioPlan plan = plan_audio_effects(effects, "track", "t0");
  ASSERT_EQ(plan.pre.size(), 3u);
  EXPECT_EQ(plan.pre[0], kCompressor);
  EXPECT_EQ(plan.pre[1], build_reverb_graph(reverb, "t0r1", AfirNorm::irnorm));
  EXPECT_EQ(plan.pre[2],
            build_reverb_graph("afreeverb=room_size=10.0:damping=0.0:wet_gain=-6.00:dry_gain=0.00", "t0r2",
                               AfirNorm::irnorm));
  // A loudness entry takes a number too, and a reverb descriptor is a graph whatever its stage.
  const Json with_loudness = Json::array({track("loudness", "loudnorm"), track("eq", reverb.c_str())});
  const AudioPlan numbered = plan_audio_effects(with_loudness, "track", "x");
  EXPECT_EQ(numbered.pre, Texts{build_reverb_graph(reverb, "xr0", AfirNorm::irnorm)});
}

TEST_F(AudioEffectPlanner, StageNames) {
  EXPECT_EQ(_stage_of(audio("compressor", "volume=2"), "clip"), "compressor");
  EXPECT_EQ(_stage_of(audio("eq", "volume=2"), "clip"), "gain");
  EXPECT_EQ(_stage_of(audio("eq", kEq), "clip"), std::nullopt);
  EXPECT_EQ(_stage_of(track("reverb", "x"), "track"), "reverb");
  EXPECT_EQ(_stage_of(track("reverb", "x"), "Clip"), "reverb");  // any scope but "clip" is a track
  EXPECT_EQ(_stage_of(audio("reverb", "x"), "track"), std::nullopt);
  EXPECT_THROW(_stage_of({{"kind", "audio"}, {"tag", Json::array()}, {"filter", "x"}}, "clip"), std::invalid_argument);
  EXPECT_THROW(plan_audio_effects(Json::array({{{"kind", "audio"}, {"filter", 5}}}), "clip", "c0"),
               std::invalid_argument);
}

TEST(AudioEffectEntries, UpsertReplacesEveryMatchAndAppends) {
  const Json a = track("compressor", "a"), b = track("reverb", "b"), c = track("compressor", "c");
  const Json list = Json::array({a, b, 3, c});
  EXPECT_EQ(upsert_effect_by_kind(list, "compressor", std::string("new")),
            Json::array({b, 3, {{"kind", "compressor"}, {"filter", "new"}}}));
  EXPECT_EQ(upsert_effect_by_kind(list, "compressor", std::string("")), Json::array({b, 3}));
  EXPECT_EQ(upsert_effect_by_kind(list, "compressor", std::nullopt), Json::array({b, 3}));
  EXPECT_EQ(upsert_effect_by_kind(nullptr, "gain", std::string("volume=2"), Json{{"db", 6}}),
            Json::array({{{"kind", "gain"}, {"filter", "volume=2"}, {"params", {{"db", 6}}}}}));
  EXPECT_EQ(upsert_effect_by_kind(nullptr, "gain", std::string("volume=2"), Json::object()),
            Json::array({{{"kind", "gain"}, {"filter", "volume=2"}}}));

  const Json video = {{"kind", "blur"}, {"tag", "fade"}, {"filter", "gblur"}};
  const Json other_tag = audio("gain", "volume=2");
  const Json old_fade = audio("fade", "afade=t=in:st=0:d=1.000:curve=tri");
  const Json clip_list = Json::array({video, old_fade, other_tag});
  const Json updated = upsert_clip_audio_effect_by_tag(clip_list, "fade", std::string("anull"));
  EXPECT_EQ(updated, Json::array({video, other_tag, {{"kind", "audio"}, {"tag", "fade"}, {"filter", "anull"}}}));
  EXPECT_EQ(clip_list.size(), 3u);  // the input is left as it was
}

}  // namespace
}  // namespace kovtan::audio
