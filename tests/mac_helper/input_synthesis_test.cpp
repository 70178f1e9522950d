#include <gtest/gtest.h>

#include "mac_helper/input_synthesis.h"
#include "rig.h"

namespace kovtan::mac_helper::testing {
namespace {

std::vector<int64_t> clickStates(const FakePlatform& p) {
  std::vector<int64_t> out;
  for (auto& e : p.posted)
    if (e.kind == "mouse") out.push_back(e.clicks);
  return out;
}

TEST(InputSynthesis, MultiClickCounting) {
  struct Step {
    double after_s;  // time since the previous step
    Point at;
  };
  struct Case {
    const char* what;
    std::vector<Step> presses;
    std::vector<int64_t> states;  // press, release per step
  };
  const Case cases[] = {
      {"quick pairs count up", {{0, {10, 10}}, {0.3, {10, 10}}, {0.3, {11, 12}}}, {1, 1, 2, 2, 3, 3}},
      {"fourth quick press counts 4", {{0, {0, 0}}, {0.1, {0, 0}}, {0.1, {0, 0}}, {0.1, {0, 0}}}, {1, 1, 2, 2, 3, 3, 4, 4}},
      {"0.5 s later starts again", {{0, {10, 10}}, {0.5, {10, 10}}}, {1, 1, 1, 1}},
      {"6 points away starts again", {{0, {10, 10}}, {0.1, {16, 10}}}, {1, 1, 1, 1}},
      {"4.9 points away still counts", {{0, {10, 10}}, {0.1, {13, 13.8}}}, {1, 1, 2, 2}},
  };
  for (const auto& c : cases) {
    Rig r;
    for (auto& s : c.presses) {
      r.clock->advance_s(s.after_s);
      r.p.pointerAt = s.at;
      EXPECT_EQ(r.send(R"({"c":"btn","d":true})")["ok"], true);
      EXPECT_EQ(r.send(R"({"c":"btn","d":false})")["ok"], true);
    }
    EXPECT_EQ(clickStates(r.p), c.states) << c.what;
  }
}

TEST(InputSynthesis, ReleaseWithoutPressDragsAndHeldModifiers) {
  Rig r;
  r.send(R"({"c":"btn"})");
  r.send(R"({"c":"move","x":5,"y":6})");
  r.send(R"({"c":"key","vk":16,"d":true})");
  r.send(R"({"c":"btn","d":1})");
  r.send(R"({"c":"move","x":7.9,"y":8})");
  r.send(R"({"c":"btn","d":0})");
  r.send(R"({"c":"key","vk":16,"d":false})");
  r.send(R"({"c":"move","x":9,"y":9})");
  const auto& e = r.p.posted;
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[0].type, kLeftMouseUp);
  EXPECT_EQ(e[0].clicks, 1);
  EXPECT_EQ(e[1].type, kMouseMoved);
  EXPECT_TRUE(e[2].flagsChanged && e[2].down);
  EXPECT_EQ(e[2].code, 56);
  EXPECT_EQ(e[2].flags, 0x20000u);
  EXPECT_EQ(e[3].type, kLeftMouseDown);
  EXPECT_EQ(e[3].flags, 0x20000u);
  EXPECT_EQ(e[4].type, kLeftMouseDragged);
  EXPECT_EQ(e[4].point.x, 7);
  EXPECT_EQ(e[5].type, kLeftMouseUp);
  EXPECT_TRUE(e[6].flagsChanged && !e[6].down);
  EXPECT_EQ(e[6].flags, 0u);
  EXPECT_EQ(e[7].type, kMouseMoved);
  EXPECT_EQ(e[7].flags, 0u);
}

TEST(InputSynthesis, KeysTextAndWheel) {
  struct Case {
    const char* line;
    std::string reply;
    std::vector<std::string> posted;  // kind:detail
  };
  const Case cases[] = {
      {R"({"c":"key","vk":"65","d":true})", "{\"ok\":true}", {"key:0:down"}},
      {R"({"c":"key","vk":13})", "{\"ok\":true}", {"key:36:up"}},
      {R"({"c":"key","vk":91,"d":true})", "{\"ok\":true}", {"flags:55:down"}},
      {R"({"c":"key","vk":48,"d":true})", "{\"ok\":true}", {"key:29:down"}},
      {R"({"c":"key","vk":112,"d":true})", "{\"error\":\"That key cannot be pressed on a Mac.\"}", {}},
      {R"({"c":"text","s":""})", "{\"ok\":true}", {}},
      {R"({"c":"text","s":5})", "{\"ok\":true}", {}},
      {R"({"c":"text","s":"a👍e\u0301"})", "{\"ok\":true}",
       {"unicode:1:down", "unicode:1:up", "unicode:2:down", "unicode:2:up", "unicode:2:down", "unicode:2:up"}},
      // A carriage return and line feed are one character and type one line break.
      {R"({"c":"text","s":"\r\n\n"})", "{\"ok\":true}",
       {"unicode:1:down", "unicode:1:up", "unicode:1:down", "unicode:1:up"}},
      {R"({"c":"wheel"})", "{\"ok\":true}", {"scroll:0"}},
      {R"({"c":"wheel","n":3})", "{\"ok\":true}", {"scroll:-300"}},
      {R"({"c":"wheel","n":-2})", "{\"ok\":true}", {"scroll:200"}},
      {R"({"c":"wheel","n":21474837})", "{\"ok\":false}", {}},
      {R"({"c":"wheel","n":-21474836})", "{\"ok\":true}", {"scroll:2147483600"}},
      {R"({"c":"wheel","n":"-92233720368547758"})", "{\"ok\":false}", {}},
  };
  for (const auto& c : cases) {
    Rig r;
    EXPECT_EQ(r.sendRaw(c.line), c.reply) << c.line;
    std::vector<std::string> got;
    for (auto& e : r.p.posted) {
      if (e.kind == "key")
        got.push_back(std::string(e.flagsChanged ? "flags" : "key") + ":" + std::to_string(e.code) + (e.down ? ":down" : ":up"));
      else if (e.kind == "unicode")
        got.push_back("unicode:" + std::to_string(e.units.size()) + (e.down ? ":down" : ":up"));
      else if (e.kind == "scroll")
        got.push_back("scroll:" + std::to_string(e.delta));
    }
    EXPECT_EQ(got, c.posted) << c.line;
  }
  // Held modifiers do not reach typed text or the wheel.
  Rig r;
  r.send(R"({"c":"key","vk":17,"d":true})");
  r.send(R"({"c":"text","s":"x"})");
  r.send(R"({"c":"key","vk":67,"d":true})");
  EXPECT_EQ(r.p.posted.back().flags, 0x40000u);
  EXPECT_EQ(r.p.posted[1].flags, 0u);
}

TEST(InputSynthesis, ATextStopsAtTheNextCharacterWhenTheProcessIsToStop) {
  Rig r;
  r.st.stopRequested = [&] { return r.p.posted.size() >= 4; };  // asked to stop after two characters
  EXPECT_EQ(r.sendRaw(R"({"c":"text","s":"abcdef"})"), "{\"ok\":false}");
  ASSERT_EQ(r.p.posted.size(), 4u);
  EXPECT_EQ(r.p.posted[2].units, u"b");
  EXPECT_FALSE(r.p.posted[3].down);
  r.st.stopRequested = [] { return false; };
  EXPECT_EQ(r.sendRaw(R"({"c":"text","s":"gh"})"), "{\"ok\":true}");
  EXPECT_EQ(r.p.posted.size(), 8u);
}

TEST(InputSynthesis, EventsThatCannotBeMadeChangeNothing) {
  Rig r;
  r.p.failPosts = true;
  EXPECT_EQ(r.sendRaw(R"({"c":"btn","d":true})"), "{\"ok\":false}");
  EXPECT_FALSE(r.st.buttonHeld);
  EXPECT_FALSE(r.st.lastDown);
  EXPECT_EQ(r.sendRaw(R"({"c":"key","vk":16,"d":true})"), "{\"ok\":false}");
  EXPECT_EQ(r.st.heldFlags, 0u);
  EXPECT_EQ(r.sendRaw(R"({"c":"text","s":"a"})"), "{\"ok\":false}");
  EXPECT_EQ(r.sendRaw(R"({"c":"move","x":1,"y":1})"), "{\"ok\":false}");
  r.p.pointerAt.reset();
  r.p.failPosts = false;
  EXPECT_EQ(r.sendRaw(R"({"c":"cursor"})"), "{\"ok\":{\"x\":0,\"y\":0}}");
  r.p.pointerAt = Point{-3.7, 12.9};
  EXPECT_EQ(r.sendRaw(R"({"c":"cursor"})"), "{\"ok\":{\"x\":-3,\"y\":12}}");
}

// Two screens side by side: the main one 1440 x 900, and to its right one of 1920 x 1200 whose top is 300
// points above the main one's. A move past the edges lands on the nearest point of the nearest screen.
TEST(InputSynthesis, AMovePastAnEdgeLandsOnIt) {
  struct Case {
    const char* line;
    Point at;
  };
  const Case cases[] = {
      {R"({"c":"move","x":100,"y":100})", {100, 100}},
      {R"({"c":"move","x":1e19,"y":100})", {3359, 100}},
      {R"({"c":"move","x":18446744073709551615,"y":100})", {3359, 100}},
      {R"({"c":"move","x":-1e19,"y":100})", {0, 100}},
      {R"({"c":"move","x":3000,"y":-1e19})", {3000, -300}},
      {R"({"c":"move","x":500,"y":950})", {500, 899}},
      {R"({"c":"move","x":2000,"y":"99999999999999999999"})", {2000, 899}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.p.screenList = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}, {{1440, 0, 1920, 1200}, {1440, 0, 1920, 1200}}};
    EXPECT_EQ(r.sendRaw(c.line), "{\"ok\":true}") << c.line;
    ASSERT_EQ(r.p.posted.size(), 1u) << c.line;
    EXPECT_EQ(r.p.posted[0].point.x, c.at.x) << c.line;
    EXPECT_EQ(r.p.posted[0].point.y, c.at.y) << c.line;
  }
  // Where it lands is what the refusal looks at: the caller's window along the right edge.
  Rig r;
  r.st.ownPid = 77;
  r.p.addWindow(1, 77, {1400, 0, 40, 900}, "Kovtan");
  EXPECT_EQ(r.sendRaw(R"({"c":"move","x":1e19,"y":50})"), "{\"error\":\"The agent cannot drive Kovtan itself.\"}");
  EXPECT_TRUE(r.p.posted.empty());
}

TEST(InputSynthesis, TheCallersWindowsAreNeverDriven) {
  struct Case {
    const char* line;
    bool refused;
  };
  // The caller (pid 77) owns the window at 0..100; the keyboard goes to it.
  const Case cases[] = {
      {R"({"c":"move","x":50,"y":50})", true},
      {R"({"c":"move","x":150,"y":50})", false},
      {R"({"c":"btn","d":true})", true},
      {R"({"c":"btn","d":false})", false},
      {R"({"c":"wheel","n":1})", true},
      {R"({"c":"text","s":"a"})", true},
      {R"({"c":"text","s":""})", false},
      {R"({"c":"key","vk":65,"d":true})", true},
      {R"({"c":"key","vk":65,"d":false})", false},
      {R"({"c":"key","vk":16,"d":false})", false},
      {R"({"c":"at","x":50,"y":50})", true},
  };
  for (int32_t own : {77, -1}) {
    for (const auto& c : cases) {
      Rig r;
      r.st.ownPid = own;
      r.p.addWindow(1, 77, {0, 0, 100, 100}, "Kovtan");
      r.p.addWindow(2, 10, {0, 0, 400, 400}, "Other");
      r.p.pointerAt = Point{20, 20};
      r.p.keyboardPid = 77;
      std::string reply = r.sendRaw(c.line);
      bool refused = own == 77 && c.refused;
      if (refused) {
        EXPECT_EQ(reply, "{\"error\":\"The agent cannot drive Kovtan itself.\"}") << c.line;
        EXPECT_TRUE(r.p.posted.empty()) << c.line;
        EXPECT_FALSE(r.st.buttonHeld);
      } else {
        EXPECT_EQ(reply.find("error"), std::string::npos) << c.line << " " << reply;
      }
    }
  }
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
