// The helper program on a real X server: windows, frames, input synthesis into GTK widgets, refusals aimed
// at the calling application, and the observers. Each test starts its own Xvfb and fixture windows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/X.h>

#include <chrono>

#include "support/test_paths.h"
#include "xvfb_session.h"

namespace kovtan::mac_helper::testing {
namespace {

// The fixture's widgets stack from the window's top: button (34 px), then the entry, 6 px apart.
struct AppLayout {
  int left, top;
  int buttonX() const { return left + 180; }
  int buttonY() const { return top + 17; }
  int entryY() const { return top + 57; }
};

Json windowById(const Json& list, uint32_t xid) {
  for (auto& w : list)
    if (w["hwnd"] == std::to_string(xid)) return w;
  return nullptr;
}

TEST(HelperOnX11, PermissionsWindowsAndFrames) {
  XSession x;
  FixtureApp editor(x, "Editor", 600, 40, Fixture::Plain);
  FixtureApp app(x, "Fixture App", 40, 40);
  {
    HelperProcess perms(x, {"permissions"});
    EXPECT_EQ(perms.line(), "{\"accessibility\":false,\"input\":true,\"screen\":true}");
    EXPECT_EQ(perms.wait(), 0);
  }
  HelperProcess h(x, {"desktop", std::to_string(editor.pid())});
  EXPECT_EQ(h.line(), "{\"ready\":true}");
  Json list = h.send(cmd("windows"))["ok"];
  ASSERT_TRUE(list.is_array());
  Json w = windowById(list, app.xid());
  ASSERT_TRUE(w.is_object()) << list.dump();
  EXPECT_EQ(w["title"], "Fixture App");
  EXPECT_EQ(w["pid"], app.pid());
  EXPECT_EQ(w["front"], true);
  EXPECT_EQ(w["minimized"], false);
  EXPECT_EQ(w["l"], 40);
  EXPECT_EQ(w["t"], 40);
  EXPECT_TRUE(windowById(list, editor.xid()).is_null());

  Json f = h.send(cmd("frame", {{"h", std::to_string(app.xid())}}))["ok"];
  EXPECT_EQ(f["l"], 40);
  EXPECT_EQ(f["pid"], app.pid());
  EXPECT_EQ(f["front"], true);
  EXPECT_EQ(json::canonical_json(f["monitor"]), R"({"h":800,"l":0,"t":0,"w":1280})");
  Json fe = h.send(cmd("frame", {{"h", editor.xid()}}))["ok"];
  EXPECT_EQ(fe["l"], 600);
  EXPECT_EQ(fe["front"], false);
  EXPECT_EQ(fe["pid"], editor.pid());
  EXPECT_EQ(h.send(cmd("frame", {{"h", 12345}}))["error"], "That window has closed.");
  // Until the element reader runs, focus and look answer the permission sentences.
  EXPECT_EQ(h.send(cmd("look", {{"h", app.xid()}}))["error"],
            "Kovtan needs Accessibility access to read apps. Ask the user to allow Kovtan in System Settings > "
            "Privacy & Security > Accessibility.");
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
}

TEST(HelperOnX11, ClicksAndTextReachTheWidgets) {
  XSession x;
  FixtureApp editor(x, "Editor", 600, 40, Fixture::Plain);
  FixtureApp app(x, "Fixture App", 40, 40);
  AppLayout a{40, 40};
  HelperProcess h(x, {"desktop", std::to_string(editor.pid())});
  ASSERT_EQ(h.line(), "{\"ready\":true}");

  EXPECT_EQ(h.send(cmd("move", {{"x", a.buttonX()}, {"y", a.buttonY()}}))["ok"], true);
  EXPECT_EQ(h.send(cmd("btn", {{"d", true}}))["ok"], true);
  EXPECT_EQ(h.send(cmd("btn", {{"d", false}}))["ok"], true);
  EXPECT_TRUE(app.waitFor("clicked"));

  h.send(cmd("move", {{"x", a.buttonX()}, {"y", a.entryY()}}));
  h.send(cmd("btn", {{"d", true}}));
  h.send(cmd("btn", {{"d", false}}));
  EXPECT_EQ(h.send(cmd("text", {{"s", "héllo wörld 👍"}}))["ok"], true);
  EXPECT_TRUE(app.waitFor("entry héllo wörld 👍"));
  // Shift held: typed text stays as written, a key press is shifted.
  EXPECT_EQ(h.send(cmd("key", {{"vk", 16}, {"d", true}}))["ok"], true);
  h.send(cmd("text", {{"s", "a"}}));
  EXPECT_TRUE(app.waitFor("entry héllo wörld 👍a"));
  h.send(cmd("key", {{"vk", 65}, {"d", true}}));
  h.send(cmd("key", {{"vk", 65}, {"d", false}}));
  EXPECT_TRUE(app.waitFor("entry héllo wörld 👍aA"));
  h.send(cmd("key", {{"vk", 16}, {"d", false}}));
  EXPECT_EQ(queryPointer(x).mask & ShiftMask, 0u);
  Json c = h.send(cmd("cursor"))["ok"];
  EXPECT_EQ(c["x"], a.buttonX());
  EXPECT_EQ(c["y"], a.entryY());
  // Points far outside the integer range land on the screen's edge.
  EXPECT_EQ(h.send(cmd("move", {{"x", 4294967296.0}, {"y", -1e300}}))["ok"], true);
  EXPECT_EQ(json::canonical_json(h.send(cmd("cursor"))["ok"]), "{\"x\":1279,\"y\":0}");
  EXPECT_EQ(h.send(cmd("move", {{"x", "2147483648"}, {"y", 2147483647}}))["ok"], true);
  EXPECT_EQ(json::canonical_json(h.send(cmd("cursor"))["ok"]), "{\"x\":1279,\"y\":799}");
  EXPECT_TRUE(h.send(cmd("at", {{"x", 2147483648.0}, {"y", -2147483649.0}}))["ok"].is_null());
}

// A coordinate past an edge of the screen (1280 x 800 here) puts the pointer on that edge, however far past
// it is and however it is written.
TEST(HelperOnX11, MovesPastAnEdgeLandOnIt) {
  XSession x;
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  struct Case {
    Json x, y;
    int atX, atY;
  };
  const Case cases[] = {
      {2147483648.0, 100, 1279, 100},
      {Json(9223372036854775807LL), 100, 1279, 100},
      {1e19, 100, 1279, 100},
      {Json(18446744073709551615ULL), 100, 1279, 100},
      {"99999999999999999999", 100, 1279, 100},
      {1e300, -1e300, 1279, 0},
      {-1e19, 1e19, 0, 799},
      {Json(-9223372036854775807LL - 1), 640, 0, 640},
      {640, "-5", 640, 0},
      {640, Json(18446744073709551615ULL), 640, 799},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::canonical_json(c.x) + ", " + json::canonical_json(c.y));
    EXPECT_EQ(h.send(cmd("move", {{"x", c.x}, {"y", c.y}}))["ok"], true);
    PointerState p = queryPointer(x);
    EXPECT_EQ(p.x, c.atX);
    EXPECT_EQ(p.y, c.atY);
    // Back to the middle, so the next case has to move.
    h.send(cmd("move", {{"x", 300}, {"y", 300}}));
  }
}

// A wheel of -21474836 steps (-2147483600 pixels, the most a step count can ask for) answers within
// seconds: the helper gives a target what it takes in that time and stops, and the next command is served.
// The target is not left chewing through a backlog: text typed right after the wheel arrives at once.
TEST(HelperOnX11, AWheelOfAnySizeAnswersWithinSecondsAndTheTargetKeepsUp) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  FixtureApp bare(x, "Bare Window", 500, 40, Fixture::Bare);
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");

  // A few steps arrive as asked, one click each.
  h.send(cmd("move", {{"x", 600}, {"y", 200}}));
  EXPECT_EQ(h.send(cmd("wheel", {{"n", -3}}))["ok"], true);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bare.waitFor("scroll", 5.0)) << i;
  EXPECT_TRUE(bare.drain().empty());
  EXPECT_EQ(h.send(cmd("wheel", {{"n", 21474837}}))["ok"], false);

  struct Target {
    const char* what;
    FixtureApp& app;
    int overX, overY;    // a spot over the window
    int fieldX, fieldY;  // where its text goes
    std::string typed;   // how it reports "ok" typed into it
  };
  Target targets[] = {{"GTK", app, 220, 280, 220, 97, "entry ok"}, {"Xlib", bare, 600, 200, 600, 200, "text ok"}};
  for (Target& t : targets) {
    SCOPED_TRACE(t.what);
    h.send(cmd("move", {{"x", t.overX}, {"y", t.overY}}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.send(cmd("wheel", {{"n", -21474836}}), 20.0)["ok"], true);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_TRUE(h.send(cmd("cursor"))["ok"].is_object());
    h.send(cmd("move", {{"x", t.fieldX}, {"y", t.fieldY}}));
    h.send(cmd("btn", {{"d", true}}));
    h.send(cmd("btn", {{"d", false}}));
    EXPECT_EQ(h.send(cmd("text", {{"s", "ok"}}))["ok"], true);
    EXPECT_TRUE(t.app.waitFor(t.typed, 5.0));
  }
}

TEST(HelperOnX11, TheCallersWindowIsNeverDriven) {
  XSession x;
  FixtureApp editor(x, "Editor", 600, 40, Fixture::Plain);
  FixtureApp app(x, "Fixture App", 40, 40);
  HelperProcess h(x, {"desktop", std::to_string(editor.pid())});
  HelperProcess free(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  ASSERT_EQ(free.line(), "{\"ready\":true}");

  EXPECT_EQ(h.send(cmd("focus", {{"h", editor.xid()}, {"max", true}}))["error"], kSelf);
  EXPECT_EQ(h.send(cmd("move", {{"x", 700}, {"y", 100}}))["error"], kSelf);
  EXPECT_NE(queryPointer(x).x, 700);
  // Another driver puts the pointer over the editor: presses and typing there are refused too.
  EXPECT_EQ(free.send(cmd("move", {{"x", 700}, {"y", 100}}))["ok"], true);
  EXPECT_EQ(h.send(cmd("btn", {{"d", true}}))["error"], kSelf);
  EXPECT_EQ(h.send(cmd("wheel", {{"n", 1}}))["error"], kSelf);
  EXPECT_EQ(h.send(cmd("text", {{"s", "x"}}))["error"], kSelf);
  EXPECT_EQ(h.send(cmd("key", {{"vk", 65}, {"d", true}}))["error"], kSelf);
  // Releases are never refused.
  EXPECT_EQ(h.send(cmd("btn", {{"d", false}}))["ok"], true);
  EXPECT_EQ(h.send(cmd("key", {{"vk", 65}, {"d", false}}))["ok"], true);
  // The frame of the caller's window still answers.
  EXPECT_EQ(h.send(cmd("frame", {{"h", editor.xid()}}))["ok"]["l"], 600);
  // A round trip through the editor's own event loop, then: it saw no key, button or wheel event.
  editor.drain();
  for (auto& l : editor.seen()) EXPECT_EQ(l.rfind("saw", 0), std::string::npos) << l;
}

TEST(HelperOnX11, EndOfInputLetsGoOfHeldButtonAndShift) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  h.send(cmd("move", {{"x", 100}, {"y", 250}}));
  h.send(cmd("key", {{"vk", 16}, {"d", true}}));
  h.send(cmd("btn", {{"d", true}}));
  EXPECT_EQ(queryPointer(x).mask & (ShiftMask | Button1Mask), static_cast<unsigned>(ShiftMask | Button1Mask));
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(queryPointer(x).mask & (ShiftMask | Button1Mask), 0u);
}

TEST(HelperOnX11, TerminationLetsGoOfHeldInputToo) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    HelperProcess h(x, {"desktop"});
    ASSERT_EQ(h.line(), "{\"ready\":true}");
    h.send(cmd("move", {{"x", 100}, {"y", 250}}));
    h.send(cmd("key", {{"vk", 17}, {"d", true}}));
    h.send(cmd("btn", {{"d", true}}));
    ASSERT_NE(queryPointer(x).mask & ControlMask, 0u);
    ::kill(h.pid(), sig);
    EXPECT_EQ(h.wait(), 0) << sig;
    EXPECT_EQ(queryPointer(x).mask & (ControlMask | Button1Mask), 0u) << sig;
  }
}

TEST(HelperOnX11, Observers) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  HelperProcess drive(x, {"desktop"});
  ASSERT_EQ(drive.line(), "{\"ready\":true}");
  std::string xid = std::to_string(app.xid());

  HelperProcess clicks(x, {"clicks"});
  EXPECT_EQ(clicks.line(), "ready");
  drive.send(cmd("move", {{"x", 100}, {"y", 250}}));
  drive.send(cmd("btn", {{"d", true}}));
  EXPECT_EQ(clicks.line(), "d");
  drive.send(cmd("btn", {{"d", false}}));

  HelperProcess window(x, {"window", xid});
  auto first = window.line();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(" p 60 210 "), std::string::npos) << *first;
  long long ms = std::stoll(first->substr(0, first->find(' ')));
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::llabs(now - ms), 60000);
  drive.send(cmd("btn", {{"d", true}}));
  auto pressed = window.line();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->substr(pressed->find(' ')), first->substr(first->find(' ')) + " d");
  drive.send(cmd("btn", {{"d", false}}));
  drive.send(cmd("move", {{"x", 1000}, {"y", 700}}));
  auto out = window.line();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->substr(out->find(' ')), " o");

  HelperProcess input(x, {"input", xid});
  EXPECT_EQ(input.line(), "ready");
  drive.send(cmd("move", {{"x", 100}, {"y", 250}}));
  drive.send(cmd("key", {{"vk", 65}, {"d", true}}));
  auto key = input.line();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->substr(0, 2), "k ");
  EXPECT_EQ(key->substr(key->rfind(' ')), " char");
  drive.send(cmd("key", {{"vk", 65}, {"d", false}}));
  drive.send(cmd("btn", {{"d", true}}));
  auto click = input.line();
  ASSERT_TRUE(click);
  std::string rest = click->substr(click->find(' ', 2));
  EXPECT_EQ(rest, " 100 250 40 40 " + std::to_string(windowById(drive.send(cmd("windows"))["ok"], app.xid())["w"].get<int>()) + " " +
                      std::to_string(windowById(drive.send(cmd("windows"))["ok"], app.xid())["h"].get<int>()) + " -");
  drive.send(cmd("btn", {{"d", false}}));

  // The window observer ends by itself when its window goes.
  HelperProcess gone(x, {"window", "abc"});
  EXPECT_EQ(gone.wait(), 0);
  EXPECT_FALSE(gone.line(0.5));
}

// Parent gone = the parent process changed, which a subreaper sees as well as pid 1 would.
TEST(HelperOnX11, ObserversEndWhenTheirParentIsGone) {
  XSession x;
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* mode : {"clicks", "input 0", "window"}) {
    std::unique_ptr<FixtureApp> app;
    std::string args = mode;
    if (args == "window") {
      app = std::make_unique<FixtureApp>(x, "Fixture App", 40, 40);
      args += " " + std::to_string(app->xid());
    }
    process::LaunchOptions o;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Null;
    o.env = x.env();
    // An intermediate parent that starts the observer and reports its pid.
    process::Child parent({"/bin/sh", "-c", "\"$0\" $1 & echo $!; wait", kovtan::testing::helper_bin(), args}, o);
    LineReader lines(parent.stdout_fd());
    auto pid_line = lines.next();
    ASSERT_TRUE(pid_line);
    pid_t observer = static_cast<pid_t>(std::stol(*pid_line));
    ASSERT_TRUE(lines.next());  // its first line: it is running
    parent.kill();
    parent.wait(5.0);
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      if (waitpid(observer, &status, WNOHANG) == observer) ended = true;
      else usleep(10000);
    }
    ASSERT_TRUE(ended) << mode;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
