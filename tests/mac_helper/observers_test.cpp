#include <gtest/gtest.h>

#include "mac_helper/observers.h"
#include "rig.h"

namespace kovtan::mac_helper::testing {
namespace {

// Observer lines with the millisecond time replaced by "T" so the cases read plainly.
std::vector<std::string> untimed(const std::vector<std::string>& lines, int timeField) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::size_t start = 0;
    for (int i = 0; i < timeField && start != std::string::npos; ++i) {
      start = l.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    std::size_t end = start == std::string::npos ? start : l.find(' ', start);
    std::string tok = start == std::string::npos ? "" : l.substr(start, end == std::string::npos ? end : end - start);
    bool digits = !tok.empty() && tok.find_first_not_of("0123456789") == std::string::npos;
    out.push_back(digits ? l.substr(0, start) + "T" + (end == std::string::npos ? "" : l.substr(end)) : l);
  }
  return out;
}

TEST(ClickObserver, OneLinePerPressEndsWhenOrphaned) {
  Rig r;
  r.p.runScript({{{}, true}, {{}, true}, {{}, false}, {{}, true}, {{}, true}, {{}, false}, {{}, true}});
  r.st.startParent = r.p.parentProcessId();
  EXPECT_EQ(runClicks(r.st), 0);
  // Held at start: no line for it; then two fresh presses.
  EXPECT_EQ(r.out, (std::vector<std::string>{"ready", "d", "d"}));
}

TEST(WindowObserver, PointerLinesOnlyOnChangeOrPress) {
  Rig r;
  r.p.addWindow(9, 10, {100, 200, 300, 150}, "W");
  std::vector<Frame> frames = {
      {{150.9, 210.2}, false},  // start reading
      {{150.9, 210.2}, false},  // first poll: always a line
      {{150.9, 210.2}, false},  // resting: nothing
      {{150.9, 210.2}, true},   // press without moving: same line with d
      {{151, 211}, true},       // held and moved: plain p line
      {{400, 210}, false},      // right edge is outside: o
      {{50, 50}, true},         // press outside: nothing
      {{100, 200}, false},      // top-left corner is inside
  };
  r.p.runScript(frames);
  r.st.startParent = r.p.parentProcessId();
  EXPECT_EQ(runWindow(r.st, 9), 0);
  EXPECT_EQ(untimed(r.out, 0), (std::vector<std::string>{"T p 50 10 300 150", "T p 50 10 300 150 d",
                                                         "T p 51 11 300 150", "T o", "T p 0 0 300 150"}));
  // Wall-clock milliseconds of the poll: the first poll runs before any sleep, the press two polls later.
  EXPECT_EQ(r.out[0], "1700000000000 p 50 10 300 150");
  EXPECT_EQ(r.out[1].substr(0, 12), "170000000001");
}

TEST(WindowObserver, MissingWindowWritesNothingAndVanishingEndsIt) {
  Rig r;
  r.p.runScript({{}, {}, {}});
  r.st.startParent = r.p.parentProcessId();
  EXPECT_EQ(runWindow(r.st, 0), 0);
  EXPECT_TRUE(r.out.empty());

  Rig v;
  v.p.addWindow(9, 10, {0, 0, 300, 150}, "W");
  std::vector<Frame> frames(40, Frame{{10, 10}, false});
  v.p.runScript(frames);
  v.st.startParent = v.p.parentProcessId();
  // Gone during the second poll: noticed at the fourth poll's refresh, well before the script ends.
  v.p.onFrame = [&](std::size_t i) {
    if (i == 2) v.p.windows.clear();
  };
  EXPECT_EQ(runWindow(v.st, 9), 0);
  EXPECT_EQ(v.out.size(), 1u);
  EXPECT_NEAR(v.clock->monotonic_s() - 1000.0, 0.032, 1e-9);
}

TEST(InputObserver, KeyKindsTable) {
  struct Case {
    uint16_t code;
    bool held;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {36, false, "enter"}, {76, true, "enter"},  {48, false, "tab"},      {51, false, "erase"},
      {117, false, "erase"}, {53, false, "nav"},  {123, true, "nav"},      {126, false, "nav"},
      {115, false, "nav"},  {0, false, "char"},   {0, true, "shortcut"},   {49, false, "char"},
      {50, false, "char"},  {65, false, "char"},  {91, false, "char"},     {95, true, "shortcut"},
      {56, false, {}},      {122, false, {}},     {66, false, {}},         {90, false, {}},
      {52, false, {}},      {127, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyKind(c.code, c.held), c.kind) << c.code;
}

TEST(InputObserver, KeyAndClickLines) {
  Rig r;
  r.p.addWindow(9, 10, {100, 200, 300, 150}, "W");
  auto button = node("AXButton", {110, 210, 80, 24}, {{"AXTitle", std::string("Save\tAll")}});
  auto label = node("AXStaticText", {120, 214, 40, 16}, {{"AXValue", std::string("Save")}});
  adopt(button, {label});
  r.p.elementAtPoint = label;
  std::vector<Frame> frames = {
      {{0, 0}, false, {3}},                   // F held at start: no line
      {{0, 0}, false, {3, 0}},                // A: char
      {{0, 0}, false, {3, 0}},                // still held: nothing
      {{0, 0}, false, {}, 0},                 //
      {{0, 0}, false, {8}, 0x100000},         // Command+C: shortcut
      {{0, 0}, false, {8, 56}, 0x20000},      // Shift alone: nothing; C still held
      {{0, 0}, false, {122}},                 // F1: nothing
      {{0, 0}, false, {53}},                  // Escape: nav
      {{130.5, 220.9}, true, {}},             // press on the label: the button is the target
  };
  r.p.runScript(frames);
  r.st.startParent = r.p.parentProcessId();
  EXPECT_EQ(runInput(r.st, 9), 0);
  EXPECT_EQ(untimed(r.out, 1), (std::vector<std::string>{"ready", "k T char", "k T shortcut", "k T nav",
                                                         "c T 130 220 100 200 300 150 110 210 80 24 button\tSave All"}));
}

TEST(InputObserver, WithoutPermissionsOrWindow) {
  Rig r;
  r.p.listen = false;
  r.p.trusted = false;
  r.p.elementAtPoint = node("AXButton", {0, 0, 10, 10}, {{"AXTitle", std::string("X")}});
  r.p.runScript({{{}, false, {0}}, {{}, false, {}}, {{5, 6}, true, {0}}});
  r.st.startParent = r.p.parentProcessId();
  EXPECT_EQ(runInput(r.st, 0), 0);
  EXPECT_EQ(untimed(r.out, 1), (std::vector<std::string>{"nokeys", "ready", "c T 5 6 0 0 0 0 -"}));

  // Trusted, but the element has no usable frame, or there is none: "-".
  for (Node e : {node("AXButton", {0, 0, 0, 10}), Node()}) {
    Rig t;
    t.p.elementAtPoint = e;
    t.p.runScript({{{}, false}, {{1, 1}, true}});
    t.st.startParent = t.p.parentProcessId();
    runInput(t.st, 0);
    ASSERT_EQ(t.out.size(), 2u);
    EXPECT_EQ(untimed(t.out, 1)[1], "c T 1 1 0 0 0 0 -");
  }
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
