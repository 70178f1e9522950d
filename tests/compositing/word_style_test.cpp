#include "compositing/word_style.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kovtan::compositing {
namespace {

using motion_graphics::Rgba;

const Json kPlainLayer = {{"font_style", "serif"},      {"font_size_px", 50},   {"color", "#00FF00"},
                          {"outline_color", "#0000FF"}, {"font_family", "Lora"}, {"word_spacing_px", 3}};

TEST(WordStyle, ResolvesFromWordLayerAndDefaults) {
  struct Case {
    const char* name;
    Json word;
    Json layer;
    std::string style;
    Json size;
    Rgba color;
    Rgba outline;
    std::optional<std::string> family;
    double spacing;
  };
  Json dual = kPlainLayer;
  dual["style_mode"] = "dual";
  Json dual_caps = kPlainLayer;
  dual_caps["style_mode"] = "Dual";
  Json dual_full = dual;
  dual_full.update({{"secondary_font_style", "bebas"}, {"secondary_font_size_px", 70}, {"secondary_color", "#FF0000"},
                    {"secondary_outline_color", "#FFFFFF80"}, {"secondary_font_family", "Oswald"},
                    {"secondary_word_spacing_px", 6}});
  const Json secondary = {{"is_secondary", true}};
  const Case cases[] = {
      {"plain layer keys", Json::object(), kPlainLayer, "serif", 50, {0, 255, 0, 255}, {0, 0, 255, 255}, "Lora", 3.0},
      {"secondary never reads the plain keys", secondary, dual, "bold", nullptr, {255, 255, 255, 255},
       {0, 0, 0, 255}, std::nullopt, 0.0},
      {"secondary keys", secondary, dual_full, "bebas", 70, {255, 0, 0, 255}, {255, 255, 255, 128}, "Oswald", 6.0},
      {"mode is case-sensitive", secondary, dual_caps, "serif", 50, {0, 255, 0, 255}, {0, 0, 255, 255}, "Lora", 3.0},
      {"word keys win", {{"is_secondary", true}, {"font_style", "anton"}, {"font_size_px", 40}, {"color", "#FF000080"},
                         {"outline_color", "##FF0000"}, {"font_family", "Roboto"}, {"word_spacing_px", 40}},
       dual_full, "anton", 40, {255, 0, 0, 128}, {255, 0, 0, 255}, "Roboto", 6.0},
      {"short colours are white", {{"color", "#F00"}, {"outline_color", "#000"}}, Json::object(), "bold", nullptr,
       {255, 255, 255, 255}, {255, 255, 255, 255}, std::nullopt, 0.0},
      {"word size 0 passes on", {{"font_size_px", 0}}, kPlainLayer, "serif", 50, {0, 255, 0, 255}, {0, 0, 255, 255},
       "Lora", 3.0},
      {"layer size 0 stays 0", Json::object(), {{"font_size_px", 0}}, "bold", 0, {255, 255, 255, 255},
       {0, 0, 0, 255}, std::nullopt, 0.0},
      {"empty word family passes on, empty layer family stays", {{"font_family", ""}}, {{"font_family", ""}}, "bold",
       nullptr, {255, 255, 255, 255}, {0, 0, 0, 255}, "", 0.0},
      {"negative spacing is 0", Json::object(), {{"word_spacing_px", -5}}, "bold", nullptr, {255, 255, 255, 255},
       {0, 0, 0, 255}, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WordStyle s = _resolve_word_style(c.word, c.layer);
    EXPECT_EQ(s.font_style, c.style);
    EXPECT_EQ(s.font_size_px, c.size);
    EXPECT_EQ(s.color, c.color);
    EXPECT_EQ(s.outline_color, c.outline);
    EXPECT_EQ(s.font_family, c.family);
    EXPECT_DOUBLE_EQ(s.word_spacing_px, c.spacing);
  }
}

TEST(WordStyle, BadValuesFail) {
  EXPECT_THROW(_resolve_word_style({{"color", "#GG0000"}}, Json::object()), std::invalid_argument);
  EXPECT_THROW(_resolve_word_style(Json::object(), {{"word_spacing_px", "wide"}}), RenderError);
  EXPECT_THROW(_resolve_word_style(Json::object(), {{"word_spacing_px", 1e9}}), RenderError);
}

}  // namespace
}  // namespace kovtan::compositing
