#include "compositing/word_animation.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "compositing/check_values.h"

namespace kovtan::compositing {
namespace {

struct Expect {
  double opacity;
  double scale;
  double offset_y;
  double color_mix;
  double fill;
};

void expect_state(const WordAnimationState& s, const Expect& e) {
  EXPECT_NEAR(s.opacity_mult, e.opacity, kEps);
  EXPECT_NEAR(s.scale_mult, e.scale, kEps);
  EXPECT_NEAR(s.offset_y, e.offset_y, kEps);
  EXPECT_NEAR(s.color_mix, e.color_mix, kEps);
  EXPECT_NEAR(s.fill_progress, e.fill, kEps);
}

TEST(WordAnimation, EntryStates) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    int index;
    double local_t;
    double duration;
    Expect want;
  };
  const Case cases[] = {
      {"pop before its turn", "pop", 3, 0.2, 0.35, {0.0, 0.3, 0.0, 1.0, 0.0}},
      {"pop half way", "pop", 0, 0.175, 0.35, {0.75, 0.825, 0.0, 1.0, 0.0}},
      {"pop done", "pop", 2, 0.16 + 0.35, 0.35, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"rise half way", "rise", 0, 0.175, 0.35, {0.75, 1.0, 0.0625, 1.0, 0.0}},
      {"shine before its turn", "shine", 1, 0.0, 0.35, {0.4, 1.0, 0.0, 0.0, 0.0}},
      {"shine done", "shine", 0, 1.0, 0.35, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"slide_up at its turn", "slide_up", 1, 0.08, 0.35, {1.0, 1.0, 0.6, 1.0, 0.0}},
      {"slide_up before its turn", "slide_up", 1, 0.0, 0.35, {0.0, 1.0, 0.6, 1.0, 0.0}},
      {"typewriter at exactly its turn", "typewriter", 2, 0.16, 0.35, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"karaoke before its turn", "karaoke_fill", 1, 0.0, 0.35, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"karaoke linear", "karaoke_fill", 0, 0.35 * 0.4, 0.35, {1.0, 1.0, 0.0, 1.0, 0.4}},
      {"karaoke done", "karaoke_fill", 0, 5.0, 0.35, {1.0, 1.0, 0.0, 1.0, 1.0}},
      {"wave before its turn", "wave", 2, 0.1, 0.35, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"unknown kind", "zoom", 0, 0.1, 0.35, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"absent kind", std::nullopt, 0, 0.1, 0.35, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"negative duration ends after 0.01", "pop", 0, 0.01, -1.0, {1.0, 1.0, 0.0, 1.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_state(_word_animation_state(c.kind, c.index, c.local_t, 0.08, c.duration), c.want);
  }
}

TEST(WordAnimation, BounceOvershootsAndWaveStaysWithinItsAmplitude) {
  double peak = 0.0;
  for (int i = 0; i <= 350; ++i) {
    const auto s = _word_animation_state("bounce", 0, i / 1000.0, 0.08, 0.35);
    peak = std::max(peak, s.scale_mult);
  }
  EXPECT_GT(peak, 1.2);
  EXPECT_LT(peak, 1.3);
  EXPECT_NEAR(_word_animation_state("bounce", 0, 0.35, 0.08, 0.35).scale_mult, 1.0, kEps);
  for (int i = 0; i < 200; ++i) {
    const auto s = _word_animation_state("wave", 3, 0.24 + i * 0.05, 0.08, 0.35);
    EXPECT_LE(std::abs(s.offset_y), 0.08);
    EXPECT_EQ(s.opacity_mult, 1.0);
  }
}

// The reach of every kind holds each state the kind passes through over a word's life, and is no looser
// than the states themselves: a word sampled every millisecond touches its bounds.
TEST(WordAnimation, ReachHoldsEveryStateOfEveryKind) {
  struct Sampled {
    double max_scale = 1.0, min_off = 0.0, max_off = 0.0;
    void take(const WordAnimationState& in, const WordAnimationState& out) {
      max_scale = std::max(max_scale, in.scale_mult * out.scale_mult);
      min_off = std::min(min_off, in.offset_y + out.offset_y);
      max_off = std::max(max_off, in.offset_y + out.offset_y);
    }
  };
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> pairs;
  for (auto kind : WORD_ANIMATION_KINDS) {
    pairs.push_back({std::string(kind), std::nullopt});
    pairs.push_back({std::nullopt, std::string(kind)});
  }
  pairs.push_back({std::nullopt, std::nullopt});
  pairs.push_back({"zoom", "zoom"});
  for (const auto& [entry, exit] : pairs) {
    SCOPED_TRACE(entry.value_or("-") + " / " + exit.value_or("-"));
    // A 3 s layer, so that entry and exit never overlap and each runs its whole course.
    Sampled s;
    for (int ms = 0; ms <= 3000; ++ms) {
      s.take(_word_animation_state(entry, 0, ms / 1000.0, 0.08, 0.35),
             _word_animation_exit_state(exit, 0, 1, ms / 1000.0, 3.0, 0.08, 0.35));
    }
    const WordAnimationReach r = word_animation_reach({entry, exit, 0.08, 0.35});
    EXPECT_GE(r.max_scale, s.max_scale - kEps);
    EXPECT_LE(r.max_scale, s.max_scale + 1e-3);
    EXPECT_LE(r.min_offset_y, s.min_off + kEps);
    EXPECT_GE(r.min_offset_y, s.min_off - 1e-3);
    EXPECT_GE(r.max_offset_y, s.max_off - kEps);
    EXPECT_LE(r.max_offset_y, s.max_off + 1e-3);
  }
  // On a layer shorter than the animations, entry and exit run together: scales multiply, offsets add.
  const WordAnimationReach both = word_animation_reach({"bounce", "slide_up", 0.08, 0.35});
  const WordAnimationReach bounce = word_animation_reach({"bounce", std::nullopt, 0.08, 0.35});
  EXPECT_NEAR(bounce.max_scale, 1.2612, 1e-4);
  EXPECT_EQ(both.max_scale, bounce.max_scale);
  EXPECT_EQ(both.min_offset_y, -0.6);
  const WordAnimationReach rising = word_animation_reach({"slide_up", "rise", 0.08, 0.35});
  EXPECT_EQ(rising.min_offset_y, -0.25);
  EXPECT_EQ(rising.max_offset_y, 0.6);
}

TEST(WordAnimation, ExitStates) {
  struct Case {
    const char* name;
    const char* kind;
    int index;
    double local_t;
    Expect want;
  };
  // 5 words over 4.0 s, duration 0.35, stagger 0.08: word 4 leaves 3.65..4.0, word 0 3.33..3.68.
  const Case cases[] = {
      {"last word at its exit start", "pop", 4, 3.65, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"last word at the end", "pop", 4, 4.0, {0.0, 0.3, 0.0, 1.0, 0.0}},
      {"first word at its exit start", "rise", 0, 3.33, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"first word done", "rise", 0, 3.68, {0.0, 1.0, -0.25, 1.0, 0.0}},
      {"first word before leaving", "rise", 0, 3.3, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"slide_up at the end", "slide_up", 4, 4.0, {1.0, 1.0, -0.6, 1.0, 0.0}},
      {"slide_up done early stays up", "slide_up", 0, 3.9, {1.0, 1.0, -0.6, 1.0, 0.0}},
      {"karaoke fades", "karaoke_fill", 4, 4.0, {0.0, 1.0, 0.0, 1.0, 0.0}},
      {"wave fades", "wave", 4, 3.825, {0.75, 1.0, 0.0, 1.0, 0.0}},
      {"shine has no exit", "shine", 4, 4.0, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"unknown kind", "zoom", 4, 4.0, {1.0, 1.0, 0.0, 1.0, 0.0}},
      {"index past the end leaves last", "pop", 9, 4.0, {0.0, 0.3, 0.0, 1.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_state(_word_animation_exit_state(c.kind, c.index, 5, c.local_t, 4.0, 0.08, 0.35), c.want);
  }
  // A layer shorter than one duration is already leaving at its start.
  EXPECT_LT(_word_animation_exit_state("pop", 0, 1, 0.0, 0.2, 0.08, 0.35).opacity_mult, 1.0);
}

TEST(WordAnimation, SettingsFromTheLayer) {
  struct Case {
    const char* name;
    Json word;
    Json layer;
    std::optional<std::string> anim;
    std::optional<std::string> exit;
    double stagger;
    double duration;
  };
  const Json secondary = {{"is_secondary", true}};
  const Case cases[] = {
      {"defaults for 0", Json::object(), {{"word_animation_stagger_s", 0}, {"word_animation_duration_s", 0}},
       std::nullopt, std::nullopt, 0.08, 0.35},
      {"negative stagger passes", Json::object(), {{"word_animation_stagger_s", -0.1}}, std::nullopt, std::nullopt,
       -0.1, 0.35},
      {"secondary falls back to plain", secondary,
       {{"style_mode", "dual"}, {"word_animation", "pop"}, {"secondary_word_animation", ""}}, "pop", std::nullopt,
       0.08, 0.35},
      {"secondary reads its own", secondary,
       {{"style_mode", "dual"}, {"word_animation", "pop"}, {"secondary_word_animation", "rise"},
        {"secondary_word_animation_exit", "pop"}, {"secondary_word_animation_duration_s", 0.5}},
       "rise", "pop", 0.08, 0.5},
      {"not dual plays the plain kind", secondary,
       {{"style_mode", "single"}, {"word_animation", "pop"}, {"secondary_word_animation", "rise"}}, "pop",
       std::nullopt, 0.08, 0.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WordAnimationSettings s = _resolve_word_animation(c.word, c.layer);
    EXPECT_EQ(s.word_anim, c.anim);
    EXPECT_EQ(s.word_exit_anim, c.exit);
    EXPECT_DOUBLE_EQ(s.stagger_s, c.stagger);
    EXPECT_DOUBLE_EQ(s.duration_s, c.duration);
  }
  EXPECT_THROW(_resolve_word_animation(Json::object(), {{"word_animation_stagger_s", "fast"}}), RenderError);
}

}  // namespace
}  // namespace kovtan::compositing
