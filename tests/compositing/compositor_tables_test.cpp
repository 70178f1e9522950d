#include "compositing/compositor_tables.h"

#include <gtest/gtest.h>

namespace kovtan::compositing {
namespace {

TEST(Hex, ColourTexts) {
  using C = std::array<int, 4>;
  struct Case {
    Json in;
    C expected;
  } cases[] = {
      {nullptr, {255, 255, 255, 255}},    {"", {255, 255, 255, 255}},        {"#", {255, 255, 255, 255}},
      {"#F00", {255, 255, 255, 255}},     {"#F00F", {255, 255, 255, 255}},   {"#FFD4000", {255, 255, 255, 255}},
      {"#FFD400", {255, 212, 0, 255}},    {"FFD400", {255, 212, 0, 255}},    {"##000000", {0, 0, 0, 255}},
      {"#000000", {0, 0, 0, 255}},        {"00FF0080", {0, 255, 0, 128}},    {"#00ff0080", {0, 255, 0, 128}},
      {"#ffd400", {255, 212, 0, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(_hex(c.in), c.expected) << c.in.dump();
  for (const Json& bad : {Json("#GG0000"), Json("#12345Z"), Json(12), Json(true)}) {
    EXPECT_THROW(_hex(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(CompositorTables, NativeEasingsAndTools) {
  EXPECT_EQ(FFMPEG_NATIVE_SUPPORTED_EASINGS, (std::set<std::string>{"linear", "ease_in", "ease_out", "ease_in_out"}));
  EXPECT_EQ(COMPOSITING_TOOLS(), Json::array());
  EXPECT_EQ(COMPOSITE_LAYERS_LAYERS_SCHEMA()["type"], "array");
  EXPECT_EQ(logger()->name(), "compositing");
}

}  // namespace
}  // namespace kovtan::compositing
