#include <gtest/gtest.h>

#include "mac_helper/windows.h"
#include "rig.h"

namespace kovtan::mac_helper::testing {
namespace {

std::vector<std::string> listed(Rig& r) {
  std::vector<std::string> out;
  for (auto& w : listWindows(r.st)) out.push_back(w["hwnd"].get<std::string>() + ":" + w["title"].get<std::string>());
  return out;
}

TEST(WindowList, OnlyWindowsTheAgentMaySee) {
  Rig r;
  r.st.ownPid = 77;
  r.p.addWindow(1, 10, {0, 0, 400, 300}, "Plain");
  r.p.addWindow(2, 10, {0, 0, 79, 300}, "Too narrow");
  r.p.addWindow(3, 10, {0, 0, 80, 59}, "Too short");
  r.p.addWindow(4, 10, {0, 0, 400, 300}, "Menu").layer = 1;
  r.p.addWindow(5, 10, {0, 0, 400, 300}, "Invisible").alpha = 0.0;
  r.p.addWindow(6, 77, {0, 0, 400, 300}, "Caller");
  r.p.addWindow(7, 500, {0, 0, 400, 300}, "Helper");
  r.p.addWindow(8, 10, {0, 0, 400, 300});               // on screen, nameless: owner name
  r.p.addWindow(9, 10, {0, 0, 400, 300}, "", false);    // off screen, nameless: not listed
  r.p.addWindow(10, 10, {0, 0, 400, 300}, " \r\n\t ");  // whitespace only counts as empty
  r.p.addWindow(11, 10, {0, 0, 400, 300}, "Hidden", false);
  r.p.addWindow(12, 10, {0, 0, 80, 60}, "Line\none\ttwo");
  r.p.windows.back().alpha = 0.5;
  r.p.addWindow(13, 10, {0, 0, 400, 300}, "No layer").layer.reset();
  EXPECT_EQ(listed(r), (std::vector<std::string>{"1:Plain", "8:App10", "10:App10", "11:Hidden", "12:Line one two"}));
  Json all = listWindows(r.st);
  EXPECT_EQ(all[0]["front"], true);
  EXPECT_EQ(all[3]["minimized"], true);
  EXPECT_EQ(all[0]["minimized"], false);
  EXPECT_TRUE(all[0]["hwnd"].is_string());
  EXPECT_EQ(json::canonical_json(all[0]),
            R"({"front":true,"h":300,"hwnd":"1","l":0,"minimized":false,"pid":10,"process":"App10","t":0,"title":"Plain","w":400})");
}

TEST(WindowList, CallersWindowCanBeFrontWithoutBeingListed) {
  Rig r;
  r.st.ownPid = 77;
  r.p.addWindow(6, 77, {0, 0, 400, 300}, "Caller");
  r.p.addWindow(1, 10, {0, 0, 400, 300}, "Other");
  EXPECT_EQ(frontWindow(r.st), 6u);
  Json all = listWindows(r.st);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["front"], false);
  // frame works on the caller's windows.
  EXPECT_EQ(frameOf(r.st, 6)["front"], true);
}

TEST(WindowFrames, FrameRecordsAndClosedWindows) {
  Rig r;
  r.p.displays = {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
  r.p.addWindow(1, 10, {1500.7, 100.2, 640.9, 480.5}, "Right");
  r.p.addWindow(2, 10, {10, 10, 400, 300}, "Left", false);
  EXPECT_EQ(json::canonical_json(frameOf(r.st, 1)),
            R"({"front":true,"h":480,"l":1500,"minimized":false,"monitor":{"h":1080,"l":1440,"t":0,"w":1920},"pid":10,"t":100,"w":640})");
  EXPECT_EQ(frameOf(r.st, 2)["minimized"], true);
  r.p.windows[1].isOnscreen.reset();
  EXPECT_EQ(frameOf(r.st, 2)["minimized"], true);
  r.p.addWindow(3, 10, {-5000, -5000, 100, 100}, "Nowhere");
  EXPECT_EQ(frameOf(r.st, 3)["monitor"]["w"], 1440);  // centre on no display: the main display
  try {
    frameOf(r.st, 99);
    FAIL();
  } catch (const Fail& f) {
    EXPECT_EQ(f.message(), "That window has closed.");
  }
}

struct FocusRig : Rig {
  Node app = node("AXApplication", {0, 0, 0, 0});
  Node win;
  FocusRig(Rect bounds) {
    p.screenList = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}, {{1440, 100, 1920, 1080}, {1440, 100, 1920, 1050}}};
    p.displays = {{0, 0, 1440, 900}, {1440, -280, 1920, 1080}};
    p.addWindow(5, 10, bounds, "Doc");
    win = node("AXWindow", bounds);
    win->windowNumber = 5;
    adopt(app, {win});
    app->attrs["AXWindows"] = app->attrs["AXChildren"];
    p.apps[10] = app;
  }
};

TEST(WindowFocus, RefusalsComeBeforeAnyChange) {
  struct Case {
    int32_t ownPid;
    bool trusted;
    uint32_t id;
    std::string message;
  };
  const Case cases[] = {
      {-1, true, 99, "That window has closed."},
      {10, true, 5, "The agent cannot drive Kovtan itself."},
      {10, false, 5, "The agent cannot drive Kovtan itself."},
      {-1, false, 5,
       "Kovtan needs Accessibility access to use apps. Ask the user to allow Kovtan in System Settings > Privacy & "
       "Security > Accessibility, then try again."},
  };
  for (const auto& c : cases) {
    FocusRig r({0, 0, 400, 300});
    r.st.ownPid = c.ownPid;
    r.p.trusted = c.trusted;
    try {
      focus(r.st, c.id, true);
      ADD_FAILURE() << c.message;
    } catch (const Fail& f) {
      EXPECT_EQ(f.message(), c.message);
    }
    EXPECT_TRUE(r.win->writes.empty());
    EXPECT_TRUE(r.app->writes.empty());
    EXPECT_TRUE(r.p.activated.empty());
  }
}

TEST(WindowFocus, MaximiseFillsTheUsableAreaOfTheWindowsScreen) {
  struct Case {
    Rect bounds;
    Point origin;
    Size size;
  };
  const Case cases[] = {
      // First screen: its visible frame, converted to top-left coordinates (900 - 875 = 25 at the top).
      {{100, 100, 400, 300}, {0, 25}, {1440, 875}},
      // Centre on the second screen (bottom-left y 100..1180, so top-left -280..800).
      {{1500, 0, 400, 300}, {1440, -250}, {1920, 1050}},
      // Centre on no screen: the first screen's visible frame.
      {{-3000, 0, 400, 300}, {0, 25}, {1440, 875}},
  };
  for (const auto& c : cases) {
    FocusRig r(c.bounds);
    r.win->attrs["AXMinimized"] = true;
    Json frame = focus(r.st, 5, true);
    EXPECT_EQ(frame["l"], static_cast<long long>(c.bounds.x));
    std::vector<std::string> names;
    for (auto& [n, v] : r.win->writes) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"AXMinimized", "AXMain", "AXPosition", "AXSize"}));
    auto pos = std::get<Point>(r.win->writes[2].second);
    auto size = std::get<Size>(r.win->writes[3].second);
    EXPECT_EQ(pos.x, c.origin.x);
    EXPECT_EQ(pos.y, c.origin.y);
    EXPECT_EQ(size.w, c.size.w);
    EXPECT_EQ(size.h, c.size.h);
    EXPECT_EQ(r.win->actions, std::vector<std::string>{"AXRaise"});
    EXPECT_EQ(r.p.activated, std::vector<int32_t>{10});
  }
}

TEST(WindowFocus, UnmatchedWindowStillActivatesTheApplication) {
  FocusRig r({100, 100, 400, 300});
  r.win->windowNumber.reset();
  r.win->attrs["AXPosition"] = Point{300, 100};  // too far from the window's frame to match
  Json frame = focus(r.st, 5, false);
  EXPECT_EQ(frame["w"], 400);
  EXPECT_TRUE(r.win->writes.empty());
  ASSERT_EQ(r.app->writes.size(), 1u);
  EXPECT_EQ(r.app->writes[0].first, "AXFrontmost");
  EXPECT_EQ(r.p.activated, std::vector<int32_t>{10});
  // A frame within 2 points (height ignored) matches without a window number.
  r.win->attrs["AXPosition"] = Point{101.5, 98.5};
  r.win->attrs["AXSize"] = Size{401, 10};
  EXPECT_EQ(axWindow(r.st, 5, 10), Element(r.win));
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
