#include "audio/fades.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kovtan::audio {
namespace {

using Opt = std::optional<double>;

TEST(AudioFades, FilterTexts) {
  struct Case {
    Opt in, out, duration;
    const char* curve;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {1.0, 2.0, 10.0, "equal_power",
       "afade=t=in:st=0:d=1.000:curve=qsin,afade=t=out:st=8.000:d=2.000:curve=qsin"},
      // Too long for the clip: both shrink in proportion and fill it exactly.
      {3.0, 1.0, 2.0, "linear", "afade=t=in:st=0:d=1.500:curve=tri,afade=t=out:st=1.500:d=0.500:curve=tri"},
      {2.0, 1.0, 2.5, "s_curve",
       "afade=t=in:st=0:d=1.666667:curve=hsin,afade=t=out:st=1.666667:d=0.833333:curve=hsin"},
      {0.0, 3.0, 2.0, "linear", "afade=t=out:st=0.000:d=2.000:curve=tri"},
      {2.0, 0.0, 2.0, "linear", "afade=t=in:st=0:d=2.000:curve=tri"},  // exactly as long: not shrunk
      // Without a positive duration a fade-out has no place.
      {0.5, 0.5, std::nullopt, "linear", "afade=t=in:st=0:d=0.500:curve=tri"},
      {0.0, 1.0, std::nullopt, "linear", std::nullopt},
      {0.0, 1.0, 0.0, "linear", std::nullopt},
      {0.0, 1.0, -3.0, "linear", std::nullopt},
      {1.0, 0.0, 5.0, "bogus", "afade=t=in:st=0:d=1.000:curve=tri"},
      {1.0, 0.0, 5.0, "Linear", "afade=t=in:st=0:d=1.000:curve=tri"},
      {-1.0, std::nullopt, 4.0, "linear", std::nullopt},
      // Lengths to the microsecond: afade would read a written 0 as its default of 44100 samples.
      {0.0004, 0.0, 5.0, "linear", "afade=t=in:st=0:d=0.0004:curve=tri"},
      {0.0003, 0.0000004, 5.0, "linear", "afade=t=in:st=0:d=0.0003:curve=tri"},
      {0.0000004, 0.0, 5.0, "linear", std::nullopt},
      // Shrunk to fit beside a long fade-out: the short fade-in keeps its own few samples.
      {0.002, 5000.0, 5.0, "linear",
       "afade=t=in:st=0:d=0.000002:curve=tri,afade=t=out:st=0.000002:d=4.999998:curve=tri"},
      {0.00002, 5000.0, 5.0, "linear", "afade=t=out:st=0.000:d=5.000:curve=tri"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_fade_filter(c.in, c.out, c.duration, c.curve), c.text)
        << c.in.value_or(-99) << " " << c.out.value_or(-99) << " " << c.duration.value_or(-99);
  }
  EXPECT_EQ(build_fade_filter(), std::nullopt);
}

TEST(AudioFades, EntriesStoreTheRequestedSecondsAndFilterTheFittedOnes) {
  EXPECT_EQ(fade_effect_entry(0.0, 0.0, 10.0), std::nullopt);
  EXPECT_EQ(json::dumps(*fade_effect_entry(0.0, 2.0, std::nullopt)),
            R"({"kind": "audio", "tag": "fade", "filter": "anull", "params": {"fade_in_s": 0.0, "fade_out_s": 2.0, )"
            R"("curve": "linear"}})");
  EXPECT_EQ(json::dumps(*fade_effect_entry(1.23456, 0.0, 10.0, "s_curve")),
            R"({"kind": "audio", "tag": "fade", "filter": "afade=t=in:st=0:d=1.23456:curve=hsin", "params": )"
            R"({"fade_in_s": 1.235, "fade_out_s": 0.0, "curve": "s_curve"}})");
  const Json unlisted = *fade_effect_entry(-1.0, 2.0, 10.0, "bogus");
  EXPECT_EQ(unlisted["filter"], "afade=t=out:st=8.000:d=2.000:curve=tri");
  EXPECT_EQ(unlisted["params"]["curve"], "linear");
  EXPECT_EQ(unlisted["params"]["fade_in_s"], 0.0);
  const Json shrunk = *fade_effect_entry(3.0, 1.0, 2.0);
  EXPECT_EQ(shrunk["filter"], "afade=t=in:st=0:d=1.500:curve=tri,afade=t=out:st=1.500:d=0.500:curve=tri");
  EXPECT_EQ(shrunk["params"]["fade_in_s"], 3.0);
  EXPECT_EQ(shrunk["params"]["fade_out_s"], 1.0);
}

TEST(AudioFades, ParamsAreReadBeforeTheFilterText) {
  struct Case {
    Json entry;
    FadeParams params;
  };
  const Case cases[] = {
      {{{"params", {{"fade_in_s", "1.5"}}}}, {1.5, 0.0, "linear"}},
      {{{"params", {{"fade_in_s", 1}, {"fade_out_s", nullptr}, {"curve", "s_curve"}}}}, {1.0, 0.0, "s_curve"}},
      {{{"params", {{"curve", ""}}}, {"filter", "afade=t=in:st=0:d=4.000"}}, {0.0, 0.0, "linear"}},
      {{{"params", {{"curve", "whatever"}}}}, {0.0, 0.0, "whatever"}},  // passed on, listed or not
      {{{"params", Json::object()},
        {"filter", "afade=t=in:st=0:d=1.250:curve=qsin,afade=t=out:st=3.000:d=2.000:curve=qsin"}},
       {1.25, 2.0, "linear"}},
      {{{"params", "not a map"}, {"filter", "afade=t=out:st=3:d=2"}}, {0.0, 2.0, "linear"}},
      {{{"filter", "volume=0.5"}}, {0.0, 0.0, "linear"}},
      {{{"filter", nullptr}}, {0.0, 0.0, "linear"}},
      {Json::object(), {0.0, 0.0, "linear"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fade_params_of(c.entry), c.params) << c.entry.dump();

  EXPECT_THROW(fade_params_of({{"params", {{"fade_in_s", "soon"}}}}), std::invalid_argument);
  EXPECT_THROW(fade_params_of({{"filter", "afade=t=in:st=0:d=1.2.3"}}), std::invalid_argument);
}

TEST(AudioFades, SplitKeepsTheFadeInFirstAndTheFadeOutLast) {
  const Json fade = {{"kind", "audio"},
                     {"tag", "fade"},
                     {"filter", "anything"},
                     {"params", {{"fade_in_s", 1.0}, {"fade_out_s", 2.0}, {"curve", "equal_power"}}}};
  const Json eq = {{"kind", "audio"}, {"filter", "equalizer=f=100:t=q:w=1:g=3"}};
  const Json video = {{"kind", "blur"}, {"filter", "gblur=sigma=2"}};
  const auto pieces = split_fade_effects(Json::array({fade, eq, video, 7}), 3);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(json::dumps(pieces[0][0]),
            R"({"kind": "audio", "tag": "fade", "filter": "afade=t=in:st=0:d=1.000:curve=qsin", "params": )"
            R"({"fade_in_s": 1.0, "fade_out_s": 0.0, "curve": "equal_power"}})");
  EXPECT_EQ(pieces[1], Json::array({eq, video, 7}));
  EXPECT_EQ(json::dumps(pieces[2][0]),
            R"({"kind": "audio", "tag": "fade", "filter": "anull", "params": )"
            R"({"fade_in_s": 0.0, "fade_out_s": 2.0, "curve": "equal_power"}})");
  for (const auto& piece : pieces) EXPECT_EQ(piece.back(), 7);

  const auto whole = split_fade_effects(Json::array({fade}), 1);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0][0]["filter"], "afade=t=in:st=0:d=1.000:curve=qsin");
  EXPECT_EQ(whole[0][0]["params"]["fade_out_s"], 2.0);

  // Neither params nor a fade in the text: the entry has nothing to give any piece.
  const Json empty_fade = {{"kind", "audio"}, {"tag", "fade"}, {"filter", "anull"}, {"params", Json::object()}};
  EXPECT_EQ(split_fade_effects(Json::array({empty_fade, eq}), 2), (std::vector<Json>{Json::array({eq}), Json::array({eq})}));

  EXPECT_TRUE(split_fade_effects(Json::array({fade}), 0).empty());
  EXPECT_EQ(split_fade_effects(nullptr, 2), (std::vector<Json>{Json::array(), Json::array()}));
  // A tag of another case is not a fade entry.
  const Json other_case = {{"kind", "Audio"}, {"tag", "fade"}, {"filter", "x"}};
  EXPECT_EQ(split_fade_effects(Json::array({other_case}), 2)[1], Json::array({other_case}));
}

}  // namespace
}  // namespace kovtan::audio
