// Render quality: what a capsule's quality choice turns into, and how it is fitted to the timeline.
#include "render/render_quality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"

namespace kovtan::timeline_render {
namespace {

const Json kNull = nullptr;

ResolvedQuality resolved(Json width, Json height, Json fps, Json bitrate, Json rate) {
  return ResolvedQuality{std::move(width), std::move(height), std::move(fps), std::move(bitrate), std::move(rate)};
}

std::string describe(const ResolvedQuality& q) {
  return json::dumps(Json::array({q.width, q.height, q.fps, q.audio_bitrate, q.audio_sample_rate}));
}

TEST(RenderQuality, PresetNamesResolveToTheirRowWithoutFps) {
  struct Case {
    Json quality;
    ResolvedQuality expected;
  } cases[] = {
      {"source", {}},
      {"320p", resolved(320, 240, kNull, "96k", 22050)},
      {"480p", resolved(854, 480, kNull, "128k", 44100)},
      {"720p", resolved(1280, 720, kNull, "128k", 44100)},
      {"720P", resolved(1280, 720, kNull, "128k", 44100)},
      {"1080p", resolved(1920, 1080, kNull, "192k", 48000)},
      {"2k", resolved(2560, 1440, kNull, "192k", 48000)},
      {"4K", resolved(3840, 2160, kNull, "320k", 48000)},
      {"SOURCE", {}},
      {nullptr, {}},
      {Json::object(), {}},
  };
  for (const auto& c : cases) {
    ResolvedQuality q = _resolve_quality(c.quality);
    EXPECT_EQ(q, c.expected) << json::dumps(c.quality) << " gave " << describe(q);
  }
}

TEST(RenderQuality, MapKeysOverrideThePresetAndNullsLeaveIt) {
  struct Case {
    Json quality;
    ResolvedQuality expected;
  } cases[] = {
      {{{"preset", "720p"}, {"fps", 25}}, resolved(1280, 720, 25, "128k", 44100)},
      {{{"preset", "720p"}, {"width", 1000}}, resolved(1000, 720, kNull, "128k", 44100)},
      {{{"preset", "720p"}, {"width", nullptr}}, resolved(1280, 720, kNull, "128k", 44100)},
      {{{"preset", "720p"}, {"width", 0}}, resolved(0, 720, kNull, "128k", 44100)},
      {{{"preset", ""}, {"width", 640}, {"height", 360}}, resolved(640, 360, kNull, kNull, kNull)},
      {{{"preset", nullptr}, {"width", 1280}}, resolved(1280, kNull, kNull, kNull, kNull)},
      {{{"width", 1280}, {"height", 720}}, resolved(1280, 720, kNull, kNull, kNull)},
      {{{"fps", 30.0}}, resolved(kNull, kNull, 30.0, kNull, kNull)},
      {{{"fps", nullptr}, {"preset", "480p"}}, resolved(854, 480, kNull, "128k", 44100)},
      {{{"preset", "1080p"}, {"audio_bitrate", "256k"}, {"audio_sample_rate", 44100}, {"other", 1}},
       resolved(1920, 1080, kNull, "256k", 44100)},
  };
  for (const auto& c : cases) {
    ResolvedQuality q = _resolve_quality(c.quality);
    EXPECT_EQ(q, c.expected) << json::dumps(c.quality) << " gave " << describe(q);
  }
  // Kinds travel unchanged: 30.0 stays a real, which later keys cached segments differently from 30.
  EXPECT_TRUE(_resolve_quality(Json{{"fps", 30.0}}).fps.is_number_float());
  EXPECT_TRUE(_resolve_quality(Json{{"fps", 30}}).fps.is_number_integer());
}

TEST(RenderQuality, EachRefusalHasItsExactSentence) {
  const std::string presets = " — valid presets are: 1080p, 2k, 320p, 480p, 4k, 720p, source";
  const std::string choices = " — valid choices are: 24, 25, 30, 50, 60";
  struct Case {
    Json quality;
    std::string message;
  } cases[] = {
      {"8K", "Unknown render quality '8K'" + presets},
      {" 720p", "Unknown render quality ' 720p'" + presets},
      {"", "Unknown render quality ''" + presets},
      {"it's", "Unknown render quality \"it's\"" + presets},
      {{{"preset", "HD"}}, "Unknown render quality preset 'HD'" + presets},
      {{{"preset", 720}}, "Unknown render quality preset 720" + presets},
      {{{"preset", "bogus"}, {"fps", 7}}, "Unknown render quality preset 'bogus'" + presets},
      {{{"fps", 29.97}}, "Unknown fps 29.97" + choices},
      {{{"fps", "30"}}, "Unknown fps '30'" + choices},
      {{{"fps", 0}}, "Unknown fps 0" + choices},
      {{{"preset", "720p"}, {"fps", 7}}, "Unknown fps 7" + choices},
      {720, "quality must be a preset name, a dict, or None — got int"},
      {720.5, "quality must be a preset name, a dict, or None — got float"},
      {true, "quality must be a preset name, a dict, or None — got bool"},
      {Json::array({"720p"}), "quality must be a preset name, a dict, or None — got list"},
  };
  for (const auto& c : cases) {
    try {
      _resolve_quality(c.quality);
      ADD_FAILURE() << json::dumps(c.quality) << " was accepted";
    } catch (const RenderError& e) {
      EXPECT_EQ(e.what(), c.message) << json::dumps(c.quality);
    }
  }
}

TEST(RenderQuality, PresetsFitEveryTimelineShapeByTheirShortSide) {
  struct Case {
    int tw, th;
    std::vector<std::pair<int, int>> sizes;  // for 320p, 480p, 720p, 1080p, 4k
  } cases[] = {
      {1920, 1080, {{426, 240}, {854, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}}},
      {1080, 1920, {{240, 426}, {480, 854}, {720, 1280}, {1080, 1920}, {2160, 3840}}},
      {1080, 1080, {{240, 240}, {480, 480}, {720, 720}, {1080, 1080}, {2160, 2160}}},
      {1440, 1080, {{320, 240}, {640, 480}, {960, 720}, {1440, 1080}, {2880, 2160}}},
      {1080, 1350, {{240, 300}, {480, 600}, {720, 900}, {1080, 1350}, {2160, 2700}}},
      {2560, 1080, {{568, 240}, {1138, 480}, {1706, 720}, {2560, 1080}, {5120, 2160}}},
      {1001, 720, {{334, 240}, {668, 480}, {1000, 720}, {1502, 1080}, {3004, 2160}}},
      {1003, 720, {{334, 240}, {668, 480}, {1004, 720}, {1504, 1080}, {3008, 2160}}},
  };
  const char* presets[] = {"320p", "480p", "720p", "1080p", "4k"};
  for (const auto& c : cases) {
    for (size_t i = 0; i < 5; ++i) {
      ResolvedQuality q = _fit_quality_to_timeline(_resolve_quality(presets[i]), c.tw, c.th);
      EXPECT_EQ(q.width, c.sizes[i].first) << c.tw << "x" << c.th << " " << presets[i];
      EXPECT_EQ(q.height, c.sizes[i].second) << c.tw << "x" << c.th << " " << presets[i];
      EXPECT_TRUE(q.width.is_number_integer() && q.height.is_number_integer());
      EXPECT_EQ(q.audio_bitrate, _resolve_quality(presets[i]).audio_bitrate);
    }
  }
}

TEST(RenderQuality, FittingKeepsTheShortSideAndLeavesIncompleteSizesAlone) {
  struct Case {
    Json quality;
    Json tw, th;
    Json width, height;
  } cases[] = {
      // The short side stays odd; only the computed side is made even.
      {{{"width", 1281}, {"height", 721}}, 1920, 1080, 1282, 721},
      // The timeline's orientation decides, not the quality's.
      {{{"width", 720}, {"height", 1280}}, 1920, 1080, 1280, 720},
      {{{"preset", "720p"}, {"width", 1000}}, 1920, 1080, 1280, 720},
      // Nothing to fit: one side missing or zero, or a timeline side of zero.
      {{{"width", 1280}}, 1920, 1080, 1280, kNull},
      {{{"preset", "720p"}, {"width", 0}}, 1920, 1080, 0, 720},
      {"720p", 0, 1080, 1280, 720},
      {"720p", 1920, nullptr, 1280, 720},
      {"source", 1920, 1080, kNull, kNull},
      {nullptr, 1920, 1080, kNull, kNull},
  };
  for (const auto& c : cases) {
    ResolvedQuality q = _fit_quality_to_timeline(_resolve_quality(c.quality), c.tw, c.th);
    EXPECT_EQ(q.width, c.width) << json::dumps(c.quality) << " on " << c.tw << "x" << c.th;
    EXPECT_EQ(q.height, c.height) << json::dumps(c.quality) << " on " << c.tw << "x" << c.th;
  }
  ResolvedQuality with_fps = _fit_quality_to_timeline(_resolve_quality(Json{{"preset", "480p"}, {"fps", 60}}), 1080, 1920);
  EXPECT_EQ(with_fps, resolved(480, 854, 60, "128k", 44100));
}

}  // namespace
}  // namespace kovtan::timeline_render
