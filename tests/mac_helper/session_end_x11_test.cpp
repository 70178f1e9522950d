// Ending a desktop session in the middle of a long command: a signal ends the command in progress and the
// helper within a second, the end of the input the command within a second, with no key or button left
// down; every borrowed keycode goes back once its window has read it (by the next helper, when that takes
// longer). The helper ends within the second even while another client keeps the X server to itself and the
// helper is stuck waiting on it, when it holds nothing (shared_server_x11_test.cpp has it holding keys).
#include <gtest/gtest.h>

#include <signal.h>

#include <X11/X.h>

#include <chrono>
#include <memory>
#include <thread>

#include "xvfb_session.h"

namespace kovtan::mac_helper::testing {
namespace {

enum class Command { Text, Wheel, Look, ServerHeld };

TEST(HelperOnX11, AStopEndsALongCommandWithinASecondWithNothingHeld) {
  XSession x(true);
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::vector<int> freeKeycodes = keycodesWithoutSymbols(x);
  std::string longText;
  for (int i = 0; i < 20; ++i) longText += distinctCjk(30);

  struct Case {
    const char* what;
    Command command;
    int signal;  // 0: the input ends
  };
  const Case cases[] = {
      {"text, SIGTERM", Command::Text, SIGTERM}, {"text, SIGINT", Command::Text, SIGINT},
      {"text, SIGHUP", Command::Text, SIGHUP},   {"text, end of input", Command::Text, 0},
      {"wheel, SIGTERM", Command::Wheel, SIGTERM}, {"wheel, end of input", Command::Wheel, 0},
      {"look at a stopped window, SIGTERM", Command::Look, SIGTERM},
      {"look at a stopped window, end of input", Command::Look, 0},
      {"the server held by another client, SIGTERM", Command::ServerHeld, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::unique_ptr<ServerHold> hold;
      HelperProcess h(x, {"desktop"});
      ASSERT_EQ(h.line(), "{\"ready\":true}");
      if (c.command == Command::Text) {
        h.send(cmd("move", {{"x", 220}, {"y", 97}}));
        h.send(cmd("btn", {{"d", true}}));
        h.send(cmd("btn", {{"d", false}}));
        // The entry is emptied first: the fixture writes its whole text at each change.
        for (auto [vk, down] : {std::pair{17, true}, {65, true}, {65, false}, {17, false}, {8, true}, {8, false}})
          h.send(cmd("key", {{"vk", vk}, {"d", down}}));
        h.post(cmd("text", {{"s", longText}}));
        ASSERT_TRUE(app.waitForPrefix("entry " + characters(longText)[0]));
      } else if (c.command == Command::Wheel) {
        // With the button held, so that there is something to let go of.
        h.send(cmd("move", {{"x", 220}, {"y", 280}}));
        h.send(cmd("btn", {{"d", true}}));
        h.post(cmd("wheel", {{"n", -21474836}}));
        ASSERT_TRUE(app.waitFor("saw scroll-event"));
      } else if (c.command == Command::Look) {
        ::kill(app.pid(), SIGSTOP);
        h.post(cmd("look", {{"h", app.xid()}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      } else {
        hold = std::make_unique<ServerHold>(x);
        h.post(cmd("cursor"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      auto start = std::chrono::steady_clock::now();
      auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
      if (c.signal) {
        ::kill(h.pid(), c.signal);
        EXPECT_EQ(h.wait(5.0), 0);
        EXPECT_LT(seconds(), 1.0);
      } else {
        // The command in progress answers within the second; then the session winds up, giving back the
        // borrowed keycodes the window has read by then.
        h.closeInput();
        EXPECT_TRUE(h.reply(5.0).contains("ok"));
        EXPECT_LT(seconds(), 1.0);
        EXPECT_EQ(h.wait(15.0), 0);
      }
    }
    if (c.command == Command::Look) ::kill(app.pid(), SIGCONT);
    EXPECT_EQ(keysDown(x), std::vector<int>{});
    EXPECT_EQ(queryPointer(x).mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask |
                                      ShiftMask | ControlMask),
              0u);
    app.drain();
  }
  // A signal leaves a keycode the window had not read yet with its character (the window may lag by more
  // than the stop can wait for); the next session to end, once the window has read it, gives it back.
  HelperProcess last(x, {"desktop"});
  ASSERT_EQ(last.line(), "{\"ready\":true}");
  last.closeInput();
  EXPECT_EQ(last.wait(15.0), 0);
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
