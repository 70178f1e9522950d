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

// The easings the filter graph can draw decide which path a layer takes: see Classifier.VerdictsInRuleOrder.

}  // namespace
}  // namespace kovtan::compositing
