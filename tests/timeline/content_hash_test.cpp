// The clip content hash must match other renderers byte for byte: the canonical text of the reference clip,
// which fields enter it, and that number kinds show.
#include <gtest/gtest.h>

#include <functional>

#include "common/json.h"
#include "timeline/records.h"
#include "timeline/timeline_doc.h"

namespace kovtan::timeline {
namespace {

const ContentHashArgs k720p{.width = 1280, .height = 720, .fps = 30};

Clip reference_clip() {
  return Clip{.id = "c1", .in_point_s = 1.5, .out_point_s = 4, .speed = 1.0, .transition_in = Transition{}};
}

TEST(TimelineContentHash, ReferenceClipGivesTheSharedTextAndDigest) {
  const std::string expected =
      R"({"asset_content_key": null, "chroma_key": null, "color_grade_curve": null, "color_wheels": null, )"
      R"("effects": [], "fps": 30, "generator": null, "height": 720, "hsl_secondary": null, )"
      R"("in_point_s": 1.5, )"
      R"("keyframes": null, "mask": null, "muted": false, "out_point_s": 4, "rgb_curves": null, )"
      R"("source_kind": "asset", "speed": 1.0, "speed_curve": null, )"
      R"("transition_in": {"duration_s": 0.5, "kind": "crossfade"}, "transition_out": null, "width": 1280})";
  ASSERT_EQ(expected.size(), 442u);
  EXPECT_EQ(reference_clip().content_hash_text(k720p), expected);
  EXPECT_EQ(reference_clip().content_hash(k720p),
            "62ed0ee03a77fda3f3f9ff572c788674dd08b9470185d95b9333238e776448a7");

  // The same clip read from a document (where the reader gives unsigned integers) hashes the same.
  const Clip loaded = _clip_from_dict(json::parse_strict(
      R"({"id": "other", "in_point_s": 1.5, "out_point_s": 4, "transition_in": {"kind": "crossfade"}})"));
  EXPECT_EQ(loaded.content_hash(
                {.width = json::parse_strict("1280"), .height = 720, .fps = json::parse_strict("30")}),
            reference_clip().content_hash(k720p));
}

TEST(TimelineContentHash, OnlyRenderRelevantFieldsCount) {
  struct Case {
    const char* change;
    std::function<void(Clip&)> apply;
    bool changes_hash;
  };
  const Case cases[] = {
      {"id", [](Clip& c) { c.id = "c2"; }, false},
      {"source_asset_id", [](Clip& c) { c.source_asset_id = "asset-9"; }, false},
      {"timeline_start_s", [](Clip& c) { c.timeline_start_s = 12.0; }, false},
      {"audio_transition_in", [](Clip& c) { c.audio_transition_in = Transition{}; }, false},
      {"links and group",
       [](Clip& c) {
         c.linked_clip_id = "x";
         c.link_broken = true;
         c.group_id = "g";
       },
       false},
      {"empty transition kept as {}",
       [](Clip& c) { c.transition_out = TransitionField::kept(Json::object()); }, false},
      {"out_point_s 4 -> 4.0", [](Clip& c) { c.out_point_s = 4.0; }, true},
      {"speed 1.0 -> 1", [](Clip& c) { c.speed = 1; }, true},
      {"transition duration", [](Clip& c) { c.transition_in = Transition{.duration_s = 1}; }, true},
      {"transition_out", [](Clip& c) { c.transition_out = Transition{.kind = "cut"}; }, true},
      {"muted", [](Clip& c) { c.muted = true; }, true},
      {"source_kind", [](Clip& c) { c.source_kind = "text"; }, true},
      {"speed_curve key no reader knows",
       [](Clip& c) { c.speed_curve = json::parse_strict(R"([{"t_s": 0, "speed": 1, "ease": "in"}])"); },
       true},
      {"generator",
       [](Clip& c) {
         c.generator = Json{{"text", "hi"}};
       },
       true},
      {"effects",
       [](Clip& c) {
         c.effects = Json::array({Json{{"filter", "hflip"}}});
       },
       true},
      {"mask", [](Clip& c) { c.mask = Json::object(); }, true},
      {"chroma_key",
       [](Clip& c) {
         c.chroma_key = Json{{"color", "#00ff00"}};
       },
       true},
      {"rgb_curves",
       [](Clip& c) {
         c.rgb_curves = Json{{"r", Json::array()}};
       },
       true},
  };
  const std::string base = reference_clip().content_hash(k720p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Clip clip = reference_clip();
    c.apply(clip);
    EXPECT_EQ(clip.content_hash(k720p) != base, c.changes_hash);
  }
}

TEST(TimelineContentHash, OptionalArgumentsAddTheirKeys) {
  const Clip clip = reference_clip();
  const std::string base = clip.content_hash_text(k720p);

  ContentHashArgs positioned = k720p;
  positioned.include_timeline_position = true;
  EXPECT_NE(clip.content_hash_text(positioned).find(R"("speed_curve": null, "timeline_start_s": 0.0, )"),
            std::string::npos);

  ContentHashArgs based = k720p;
  based.base_hash = "";
  EXPECT_NE(clip.content_hash_text(based).find(R"({"asset_content_key": null, "base_hash": "", )"),
            std::string::npos);

  ContentHashArgs keyed = k720p;
  keyed.asset_content_key = "etag-1";
  EXPECT_NE(clip.content_hash_text(keyed).find(R"({"asset_content_key": "etag-1", )"), std::string::npos);

  ContentHashArgs real_fps = k720p;
  real_fps.fps = 30.0;
  EXPECT_NE(clip.content_hash_text(real_fps).find(R"("fps": 30.0, )"), std::string::npos);
  for (const auto* args : {&positioned, &based, &keyed, &real_fps}) {
    EXPECT_NE(clip.content_hash(*args), clip.content_hash(k720p));
  }
  EXPECT_EQ(base.size(), 442u);
}

TEST(TimelineContentHash, TextIsAsciiWithEscapes) {
  Clip clip = reference_clip();
  clip.generator = Json{{"text", "caf\u00e9 \"q\" \U0001F600/\x7f"}};
  const std::string text = clip.content_hash_text(k720p);
  EXPECT_NE(text.find(R"("generator": {"text": "caf\u00e9 \"q\" \ud83d\ude00/\u007f"})"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace kovtan::timeline
