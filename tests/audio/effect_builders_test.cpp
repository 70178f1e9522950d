#include "audio/effect_builders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/reverb_graph.h"

namespace kovtan::audio {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CompressorCase {
  double threshold_db, ratio, attack_ms, release_ms, makeup_db;
  const char* text;
};

TEST(AudioDescriptorBuilders, CompressorClampsUpperBoundFirstAndMovesCutsIntoVolume) {
  const CompressorCase cases[] = {
      {-18, 4, 20, 250, 0, "acompressor=threshold=0.125893:ratio=4.00:attack=20.0:release=250.0:makeup=1.0000"},
      {-18, 4, 20, 250, -6,
       "acompressor=threshold=0.125893:ratio=4.00:attack=20.0:release=250.0:makeup=1.0000,volume=0.5012"},
      {-18, 4, 20, 250, 30, "acompressor=threshold=0.125893:ratio=4.00:attack=20.0:release=250.0:makeup=15.8489"},
      {-18, 4, 20, 250, -40,
       "acompressor=threshold=0.125893:ratio=4.00:attack=20.0:release=250.0:makeup=1.0000,volume=0.0631"},
      {5, 0.5, 0, 5000, 0, "acompressor=threshold=1.000000:ratio=1.00:attack=1.0:release=2000.0:makeup=1.0000"},
      {-90, 50, 3000, 0.5, 0, "acompressor=threshold=0.001000:ratio=20.00:attack=2000.0:release=1.0:makeup=1.0000"},
      // NaN compares false with both bounds and so lands on the upper one.
      {kNaN, kNaN, kNaN, kNaN, kNaN,
       "acompressor=threshold=1.000000:ratio=20.00:attack=2000.0:release=2000.0:makeup=15.8489"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_compressor_filter(c.threshold_db, c.ratio, c.attack_ms, c.release_ms, c.makeup_db), c.text);
  }
  EXPECT_EQ(build_compressor_filter(), cases[0].text);
}

TEST(AudioDescriptorBuilders, LimiterCeilingIsClampedToMinus12To0Db) {
  EXPECT_EQ(build_limiter_filter(), "alimiter=limit=0.891251");
  EXPECT_EQ(build_limiter_filter(-1.0), "alimiter=limit=0.891251");
  EXPECT_EQ(build_limiter_filter(0.0), "alimiter=limit=1.000000");
  EXPECT_EQ(build_limiter_filter(3.0), "alimiter=limit=1.000000");
  EXPECT_EQ(build_limiter_filter(-12.0), "alimiter=limit=0.251189");
  EXPECT_EQ(build_limiter_filter(-40.0), "alimiter=limit=0.251189");
}

TEST(AudioDescriptorBuilders, GainLevelsFloorAtMinus30ExceptSilence) {
  EXPECT_EQ(_gain_pct_to_db(0.0), -60.0);
  EXPECT_EQ(_gain_pct_to_db(-0.5), -60.0);
  EXPECT_EQ(_gain_pct_to_db(0.01), -30.0);
  EXPECT_EQ(_gain_pct_to_db(1.0), 0.0);
  EXPECT_EQ(_gain_pct_to_db(7.0), 0.0);
  EXPECT_NEAR(_gain_pct_to_db(0.5), -6.0206, 1e-4);
}

TEST(AudioDescriptorBuilders, ReverbDescriptor) {
  EXPECT_EQ(build_reverb_filter(), "afreeverb=room_size=50.0:damping=50.0:wet_gain=-10.46:dry_gain=-1.94");
  EXPECT_EQ(build_reverb_filter(0, 0, 0, 0), "afreeverb=room_size=0.0:damping=0.0:wet_gain=-60.00:dry_gain=-60.00");
  EXPECT_EQ(build_reverb_filter(1, 1, 1, 1), "afreeverb=room_size=100.0:damping=100.0:wet_gain=0.00:dry_gain=0.00");
  EXPECT_EQ(build_reverb_filter(2, -1, 0.01, 5), "afreeverb=room_size=100.0:damping=0.0:wet_gain=-30.00:dry_gain=0.00");
}

TEST(AudioDescriptorBuilders, DelayKeepsAnAudibleOutputGain) {
  EXPECT_EQ(build_delay_filter(), "aecho=0.80:0.35:350:0.35");
  EXPECT_EQ(build_delay_filter(5, 2, 0), "aecho=0.80:0.05:20:0.95");
  EXPECT_EQ(build_delay_filter(5000, -1, 3), "aecho=0.80:1.00:2000:0.00");
}

TEST(AudioDescriptorBuilders, NoiseReductionRoundsTiesToEven) {
  EXPECT_EQ(build_noise_reduction_track_filter(), "highpass=f=75,afftdn=nr=18.0:nf=-42.5:tn=1");
  EXPECT_EQ(build_noise_reduction_track_filter(0), "highpass=f=60,afftdn=nr=6.0:nf=-50.0:tn=1");
  EXPECT_EQ(build_noise_reduction_track_filter(1), "highpass=f=90,afftdn=nr=30.0:nf=-35.0:tn=1");
  EXPECT_EQ(build_noise_reduction_track_filter(0.25), "highpass=f=68,afftdn=nr=12.0:nf=-46.2:tn=1");
  EXPECT_EQ(build_noise_reduction_track_filter(-3), "highpass=f=60,afftdn=nr=6.0:nf=-50.0:tn=1");
}

TEST(AudioDescriptorBuilders, LoudnessTargets) {
  struct Case {
    std::optional<std::string> target;
    Json lufs;
    const char* text;
  };
  const Case cases[] = {
      {"youtube", nullptr, "loudnorm=I=-14.0:TP=-1.5:LRA=11"},
      {"broadcast_tv", nullptr, "loudnorm=I=-23.0:TP=-1.0:LRA=11"},
      {"podcast", nullptr, "loudnorm=I=-16.0:TP=-1.5:LRA=11"},
      {"Podcast", nullptr, "loudnorm=I=-14.0:TP=-1.5:LRA=11"},  // names are case-sensitive
      {std::nullopt, nullptr, "loudnorm=I=-14.0:TP=-1.5:LRA=11"},
      {"podcast", -80, "loudnorm=I=-70.0:TP=-1.0:LRA=11"},
      {"podcast", 0.0, "loudnorm=I=-5.0:TP=-1.5:LRA=11"},  // a present zero is a level, not "unset"
      {"youtube", -19.95, "loudnorm=I=-19.9:TP=-1.5:LRA=11"},
      {"youtube", -20, "loudnorm=I=-20.0:TP=-1.0:LRA=11"},
      {"youtube", "-18.5", "loudnorm=I=-18.5:TP=-1.5:LRA=11"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_loudness_filter(c.target, c.lufs), c.text) << c.lufs.dump();
  EXPECT_EQ(build_loudness_filter(), cases[0].text);
  EXPECT_THROW(build_loudness_filter("youtube", "loud"), std::invalid_argument);
  EXPECT_THROW(build_loudness_filter("youtube", Json::array({1})), std::invalid_argument);
}

TEST(AudioReverbGraph, DefaultDescriptorGivesTheDocumentedGraph) {
  const std::string descriptor = build_reverb_filter();
  EXPECT_EQ(build_reverb_graph(descriptor, "fx1", AfirNorm::irnorm),
            "asplit=2[rvdfx1][rvwfx1];aevalsrc=exprs='if(lt(t,0.0175),0,(random(0)*2-1)*exp(-6.9078*(t-0.0175)/"
            "1.700))':s=48000:d=1.718,lowpass=f=9500[rvifx1];[rvwfx1][rvifx1]afir=irnorm=2[rvofx1];[rvdfx1][rvofx1]"
            "amix=inputs=2:duration=first:normalize=0:weights='0.7998 0.2999'");
  // The older afir spells the same energy normalisation differently, and the mix waits for its late end.
  EXPECT_EQ(build_reverb_graph(descriptor, "fx1", AfirNorm::gtype),
            "asplit=2[rvdfx1][rvwfx1];aevalsrc=exprs='if(lt(t,0.0175),0,(random(0)*2-1)*exp(-6.9078*(t-0.0175)/"
            "1.700))':s=48000:d=1.718,lowpass=f=9500[rvifx1];[rvwfx1][rvifx1]afir=gtype=gn[rvofx1];[rvdfx1][rvofx1]"
            "amix=inputs=2:duration=longest:normalize=0:weights='0.7998 0.2999'");
}

TEST(AudioReverbGraph, NumbersComeFromTheDescriptorWhenAllFourKeysStandInOrder) {
  const std::string big_dark_dry =
      build_reverb_graph("afreeverb=room_size=100.0:damping=100.0:wet_gain=-60.00:dry_gain=0.00", "u",
                         AfirNorm::irnorm);
  EXPECT_NE(big_dark_dry.find("if(lt(t,0.0300),0,(random(0)*2-1)*exp(-6.9078*(t-0.0300)/3.000))':s=48000:d=3.030,"
                              "lowpass=f=3000[rviu]"),
            std::string::npos)
      << big_dark_dry;
  EXPECT_NE(big_dark_dry.find("weights='1.0000 0.0000'"), std::string::npos);

  const std::string defaults = build_reverb_graph(build_reverb_filter(), "u", AfirNorm::irnorm);
  const char* falls_back[] = {
      "afreeverb=room_size=10.0:damping=10.0:wet_gain=-5.00",                      // a key missing
      "afreeverb=damping=10.0:room_size=10.0:wet_gain=-5.00:dry_gain=-5.00",      // keys out of order
      "afreeverb=room_size=-10.0:damping=10.0:wet_gain=-5.00:dry_gain=-5.00",     // signed room size
      "afreeverb=room_size=10.0:damping=10.0:wet_gain=+5.00:dry_gain=-5.00",      // plus sign on a gain
      "volume=0.5",
  };
  for (const char* d : falls_back) EXPECT_EQ(build_reverb_graph(d, "u", AfirNorm::irnorm), defaults) << d;

  EXPECT_THROW(build_reverb_graph("afreeverb=room_size=1.2.3:damping=1:wet_gain=1:dry_gain=1", "u", AfirNorm::irnorm),
               std::invalid_argument);
  EXPECT_THROW(build_reverb_graph("afreeverb=room_size=.:damping=1:wet_gain=1:dry_gain=1", "u", AfirNorm::irnorm),
               std::invalid_argument);
}

TEST(AudioReverbGraph, MinusFiftyNineDbSwitchesABranchOff) {
  const auto weights = [](const char* wet) {
    const std::string g = build_reverb_graph(
        std::string("afreeverb=room_size=50.0:damping=50.0:wet_gain=") + wet + ":dry_gain=0.00", "u", AfirNorm::irnorm);
    return g.substr(g.find("weights="));
  };
  EXPECT_EQ(weights("-59.00"), "weights='1.0000 0.0000'");
  EXPECT_EQ(weights("-58.99"), "weights='1.0000 0.0011'");
  EXPECT_EQ(weights("6.00"), "weights='1.0000 1.9953'");  // gains are not capped
}

TEST(AudioReverbGraph, LabelsKeepOnlyWordCharacters) {
  EXPECT_EQ(label_text("a-1.b"), "a1b");
  EXPECT_EQ(label_text("-.:"), "");
  EXPECT_EQ(label_text("t0r2"), "t0r2");
  EXPECT_EQ(label_text("é_٣ x"), "é_٣x");
  const std::string g = build_reverb_graph("", "-.", AfirNorm::irnorm);
  EXPECT_EQ(g.substr(0, 20), "asplit=2[rvd][rvw];a");
}

}  // namespace
}  // namespace kovtan::audio
