#include "audio/loudness.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kovtan::audio {
namespace {

TEST(AudioLoudnessTargets, KeysAfterTheFirstEqualsSign) {
  struct Case {
    const char* descriptor;
    LoudnormTargets targets;
  };
  const Case cases[] = {
      {"loudnorm=I=-16:TP=-2:LRA=7", {-16.0, -2.0, 7.0}},
      {"loudnorm=I=-14.0:TP=-1.5:LRA=11", {-14.0, -1.5, 11.0}},
      {"loudnorm", {-14.0, -1.5, 11.0}},
      {"loudnorm=LRA=7:I=-20", {-20.0, -1.5, 7.0}},
      {"loudnorm=measured_I=-30:I=-18", {-18.0, -1.5, 11.0}},  // "_I=" is not the I field
      {"loudnorm=i=-18", {-14.0, -1.5, 11.0}},                 // keys are case-sensitive
      {"I=-30", {-14.0, -1.5, 11.0}},                          // only the text after the first "=" is read
      {"x=I=-30", {-30.0, -1.5, 11.0}},
      {"loudnorm=I=x:I=-9", {-9.0, -1.5, 11.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(_loudnorm_targets(c.descriptor), c.targets) << c.descriptor;
  EXPECT_THROW(_loudnorm_targets("loudnorm=I=-1.2.3"), std::invalid_argument);
  EXPECT_THROW(_loudnorm_targets("loudnorm=TP=."), std::invalid_argument);
}

TEST(AudioLoudnessSecondPass, LinearWithAMeasurementDynamicWithout) {
  const std::string def = "loudnorm=I=-14.0:TP=-1.5:LRA=11";
  const auto resample = LoudnormResample::output;
  EXPECT_EQ(build_linear_loudnorm(def, std::nullopt, resample), "loudnorm=I=-14.0:TP=-1.5:LRA=11.0,aresample=48000");
  EXPECT_EQ(build_linear_loudnorm("loudnorm=I=-16:TP=-2:LRA=7", std::nullopt, resample),
            "loudnorm=I=-16.0:TP=-2.0:LRA=7.0,aresample=48000");

  LoudnessMeasurement m{-23.54, -7.8, 5.3, -33.99, 0.05};
  EXPECT_EQ(build_linear_loudnorm(def, m, resample),
            "loudnorm=I=-14.0:TP=-1.5:LRA=11.0:measured_I=-23.54:measured_TP=-7.80:measured_LRA=5.30:"
            "measured_thresh=-33.99:offset=0.05:linear=true,aresample=48000");
  // An ffmpeg that cannot negotiate the resampler after loudnorm gets loudnorm's working rate explicitly first.
  EXPECT_EQ(build_linear_loudnorm(def, m, LoudnormResample::input_and_output),
            "aresample=192000,loudnorm=I=-14.0:TP=-1.5:LRA=11.0:measured_I=-23.54:measured_TP=-7.80:"
            "measured_LRA=5.30:measured_thresh=-33.99:offset=0.05:linear=true,aresample=48000");
  EXPECT_EQ(build_linear_loudnorm(def, std::nullopt, LoudnormResample::input_and_output),
            "aresample=192000,loudnorm=I=-14.0:TP=-1.5:LRA=11.0,aresample=48000");
  EXPECT_THROW(build_linear_loudnorm("loudnorm=I=1.2.3", std::nullopt), std::invalid_argument);
  // The target range is raised just above the measured one (linear mode needs room), capped at 50.
  const auto range_field = [&](double measured_lra) {
    m.input_lra = measured_lra;
    const std::string text = build_linear_loudnorm(def, m, resample);
    const auto at = text.find(":LRA=");
    return text.substr(at + 1, text.find(':', at + 1) - at - 1);
  };
  EXPECT_EQ(range_field(14.7), "LRA=14.8");
  EXPECT_EQ(range_field(11.3), "LRA=11.4");
  EXPECT_EQ(range_field(10.9), "LRA=11.0");
  EXPECT_EQ(range_field(10.95), "LRA=11.0");  // 11.049999999999999 before printing
  EXPECT_EQ(range_field(60.0), "LRA=50.0");
  EXPECT_NE(build_linear_loudnorm(def, m, resample).find("measured_LRA=60.00"), std::string::npos);
}

TEST(AudioLoudnessReport, TheLastJsonObjectOfStandardErrorIsTheReport) {
  const std::string report = R"({
	"input_i" : "-23.54",
	"input_tp" : "-7.80",
	"input_lra" : "5.30",
	"input_thresh" : "-33.99",
	"output_i" : "-14.02",
	"target_offset" : "0.05"
})";
  const LoudnessMeasurement expected{-23.54, -7.8, 5.3, -33.99, 0.05};
  EXPECT_EQ(parse_loudnorm_report("size=N/A\n[Parsed_loudnorm_0 @ 0x1] \n" + report + "\n"), expected);
  EXPECT_EQ(parse_loudnorm_report("{\"early\": 1}\n" + report + "\ntrailing words\n"), expected);
  EXPECT_EQ(parse_loudnorm_report(
                R"({"input_i": -69.0, "input_tp": 0, "input_lra": 0, "input_thresh": -80, "target_offset": 0})"),
            (LoudnessMeasurement{-69.0, 0, 0, -80, 0}));

  const std::string missing[] = {
      report + "\nthen a stray { brace",
      "no report at all",
      "} backwards {",
      R"({"input_i": "-inf", "input_tp": "-inf", "input_lra": "0", "input_thresh": "-70", "target_offset": "0"})",
      R"({"input_i": "-69.01", "input_tp": "0", "input_lra": "0", "input_thresh": "-70", "target_offset": "0"})",
      R"({"input_i": "-20", "input_tp": "0", "input_lra": "0", "input_thresh": "-70"})",
      R"({"input_i": "loud", "input_tp": "0", "input_lra": "0", "input_thresh": "-70", "target_offset": "0"})",
      R"({"input_i": true, "input_tp": "0", "input_lra": "0", "input_thresh": "-70", "target_offset": "0"})",
      "{not json}",
  };
  for (const auto& text : missing) EXPECT_EQ(parse_loudnorm_report(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kovtan::audio
