// The helper as one client among others on an X server: helpers killed while they hold borrowed keycodes
// and keys, a client that grabs the keyboard and stops reading, a record of borrowed keycodes that another
// client wrote, and every way a session can end. What is checked is what every other application on the
// display sees afterwards: the keyboard's map, the keys and buttons down (XQueryKeymap, XQueryPointer), and
// the characters a window receives.
#include <gtest/gtest.h>

#include <signal.h>

#include <X11/X.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "typing_steps.h"
#include "xvfb_session.h"

namespace kovtan::mac_helper::testing {
namespace {

constexpr unsigned kAnyButtonOrModifier =
    Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask | ShiftMask | ControlMask | Mod1Mask;

void expectNothingDown(const XSession& x) {
  EXPECT_EQ(keysDown(x), std::vector<int>{});
  EXPECT_EQ(queryPointer(x).mask & kAnyButtonOrModifier, 0u);
}

// Presses and holds Shift and Alt (vk 16, 18) and a letter (its auto-repeat goes off while held), then the
// button over an empty spot of the fixture; the entry keeps the focus.
void holdKeysAndButton(HelperProcess& h) {
  for (int vk : {16, 18, 66}) ASSERT_EQ(h.send(cmd("key", {{"vk", vk}, {"d", true}}))["ok"], true);
  ASSERT_EQ(h.send(cmd("move", {{"x", kEmptyX}, {"y", kEmptyY}}))["ok"], true);
  ASSERT_EQ(h.send(cmd("btn", {{"d", true}}))["ok"], true);
}

// Whether the entry shows `first` (what is held may have typed something before it), within 10 s.
bool typingHasBegun(FixtureApp& app, const std::string& first) {
  const auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < 10.0) {
    auto line = app.waitForPrefix("entry ", 10.0 - secondsSince(start));
    if (line && line->find(first) != std::string::npos) return true;
  }
  return false;
}

// Three helpers in a row type characters the keyboard lacks, hold keys and the button, and are killed: each
// next helper, once started, has given back every keycode the dead one borrowed and let go of all it held.
TEST(SharedServerOnX11, WhatKilledHelpersHeldComesBackWithTheNextHelper) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::vector<int> freeKeycodes = keycodesWithoutSymbols(x);
  ASSERT_GE(freeKeycodes.size(), 10u);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("helper " + std::to_string(round));
    HelperProcess h(x, {"desktop"});
    clickEntry(h, app);
    EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);
    EXPECT_EQ(keysDown(x), std::vector<int>{});
    EXPECT_TRUE(keyRepeats(x, XK_b));
    if (round == 3) break;  // the new helper after three killed ones
    const std::string text = distinctCharacters(0x100 + 0x40 * static_cast<char32_t>(round), 12);
    EXPECT_EQ(h.send(cmd("text", {{"s", text}}))["ok"], true);
    EXPECT_EQ(entryWithMarker(h, app), text);
    clearEntry(h, app);
    holdKeysAndButton(h);
    EXPECT_LE(keycodesWithoutSymbols(x).size() + 6, freeKeycodes.size());
    ::kill(h.pid(), SIGKILL);
    h.wait();
    EXPECT_NE(keysDown(x), std::vector<int>{});
    EXPECT_NE(queryPointer(x).mask & Button1Mask, 0u);
  }
  expectNothingDown(x);
}

// A client holds the keyboard grabbed and is stopped, while the pointer and the focus are on the GTK window:
// the key events go to it, and it reads them only later, with the keymap as it is then. The helper types
// only keys of the keyboard meanwhile (never re-mapping a borrowed keycode): each text arrives exactly, or
// as its correct start with {"ok":false}. Characters borrowed for the GTK window before the grab are no
// exception.
TEST(SharedServerOnX11, AClientHoldingTheKeyboardNeverGetsAWrongCharacter) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  HelperProcess h(x, {"desktop"});
  clickEntry(h, app);
  const std::string borrowed = distinctCharacters(0x100, 40, 2);  // Ā Ă Ą Ć ...
  EXPECT_EQ(h.send(cmd("text", {{"s", borrowed}}))["ok"], true);
  EXPECT_EQ(entryWithMarker(h, app), borrowed);
  clearEntry(h, app);

  FixtureApp grabber(x, "Grabber", 600, 300, Fixture::BareGrab);
  ::kill(grabber.pid(), SIGSTOP);
  struct Case {
    const char* what;
    std::string text;
    bool whole;
    std::string arrives;
  };
  const Case cases[] = {
      {"keys of the keyboard", "Hello, world 42", true, "Hello, world 42"},
      {"characters borrowed before the grab", firstCharacters(borrowed, 10), false, ""},
      {"characters new to the keyboard", distinctCharacters(0x4E00, 40, 3), false, ""},
      {"keys, then a borrowed character", "ab" + firstCharacters(borrowed, 3) + "cd", false, "ab"},
      {"keys, then a new one", "xy" + distinctCharacters(0x3B1, 5), false, "xy"},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h.send(cmd("text", {{"s", c.text}}), 30.0)["ok"], c.whole);
    expected += c.arrives;
  }
  ::kill(grabber.pid(), SIGCONT);
  EXPECT_EQ(textWithMarker(h, grabber, "text "), expected);
  app.drain();
  EXPECT_EQ(lastEntry(app), "");
}

// Any client may write the record of borrowed keycodes. Entries naming real keys (a and Space) in the
// layout of old, without the symbols, with symbols the keys do not carry, or with a holder that is no
// helper leave the keyboard's map exactly as it was, and those keys go on typing what they did.
TEST(SharedServerOnX11, ARecordNamingRealKeysLeavesTheKeyboardAlone) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::vector<unsigned long> keymap = keyboardMapping(x);
  struct Case {
    const char* what;
    std::vector<unsigned long> words;
  };
  const Case cases[] = {
      {"four words an entry, no holder", {38, 0, 0, 0, 65, 0, 0, 0}},
      {"no holder, no symbols", {38, 0, 0, 0, 0, 0, 65, 0, 0, 0, 0, 0}},
      {"a holder that is not an atom, no symbols", {38, 0x7ffffff0, 0, 0, 0, 0, 65, 0x7ffffff0, 0, 0, 0, 0}},
      {"symbols the keys do not carry", {38, 0, 0, 0, XK_eacute, XK_Eacute, 65, 0, 0, 0, XK_space, XK_space}},
      {"a live selection owner that is no helper, as a borrowed keycode reads",
       {65, XA_PRIMARY, 0, 0, XK_space, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeRootCardinals(x, "_KOVTAN_BORROWED_KEYCODES", c.words);
    {
      HelperProcess h(x, {"desktop"});
      clickEntry(h, app);
      const std::string text = "a b " + distinctCharacters(0xE0, 6);
      EXPECT_EQ(h.send(cmd("text", {{"s", text}}))["ok"], true);
      EXPECT_EQ(entryWithMarker(h, app), text);
      clearEntry(h, app);
      h.closeInput();
      EXPECT_EQ(h.wait(), 0);
    }
    EXPECT_EQ(keyboardMapping(x), keymap);
  }
}

// Every way out of a session, with Shift, Alt, a letter and the button held: no key and no button is down
// afterwards (once the next helper has started, after SIGKILL), auto-repeat is back, and the keycodes come
// back with the next helper. A signal or the end of the input ends the helper within a second whatever the
// target does, even when the window it typed into advertises pings and is stopped; only a server held by
// another client makes it wait, a few seconds at most, for the chance to let go.
TEST(SharedServerOnX11, EveryWayOutLetsGoOfEverything) {
  XSession x(true);  // the element reader runs too, as it does for a user
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::vector<int> freeKeycodes = keycodesWithoutSymbols(x);
  std::string longText;
  for (int i = 0; i < 10; ++i) longText += distinctCjk(30);

  enum class During { Text, Wheel, TypedThenStopped, ServerHeld };
  struct Case {
    const char* what;
    During during;
    int signal = 0;            // 0: the input ends
    double atMost_s = 3.0;     // the helper has ended within this after the signal or the end of the input
    bool holding = true;       // Shift, Alt, a letter and the button are held
    double held_s = 0;         // ServerHeld: how long the other client keeps the server
    bool leftForNext = false;  // what it held is let go of by the next helper (it could not itself)
  };
  // The bounds leave room for a loaded machine; the figures printed are what this run measured.
  const Case cases[] = {
      {.what = "SIGTERM during text", .during = During::Text, .signal = SIGTERM},
      {.what = "end of input during text", .during = During::Text},
      {.what = "SIGINT during wheel", .during = During::Wheel, .signal = SIGINT},
      {.what = "end of input during wheel", .during = During::Wheel},
      {.what = "end of input, the window typed into stopped", .during = During::TypedThenStopped},
      {.what = "SIGTERM, the window typed into stopped", .during = During::TypedThenStopped, .signal = SIGTERM},
      // It waits for the server to let go of what it holds: ended after the hold, not before.
      {.what = "SIGTERM while another client holds the server for 3 s",
       .during = During::ServerHeld, .signal = SIGTERM, .atMost_s = 6.0, .held_s = 3.0},
      // A hold that outlasts its wait: it ends, a few seconds on, leaving it recorded.
      {.what = "SIGTERM while another client holds the server for 8 s",
       .during = During::ServerHeld, .signal = SIGTERM, .atMost_s = 7.5, .held_s = 8.0, .leftForNext = true},
      // Nothing held (text typed before, every key up): nothing to wait for.
      {.what = "SIGTERM while another client holds the server for 3 s, nothing held",
       .during = During::ServerHeld, .signal = SIGTERM, .holding = false, .held_s = 3.0},
      {.what = "SIGKILL during text", .during = During::Text, .signal = SIGKILL, .leftForNext = true},
      {.what = "SIGKILL during wheel", .during = During::Wheel, .signal = SIGKILL, .leftForNext = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ServerHold> hold;
    double took_s = 0;
    {
      HelperProcess h(x, {"desktop"});
      clickEntry(h, app);
      if (c.holding) {
        holdKeysAndButton(h);
      } else {
        EXPECT_EQ(h.send(cmd("text", {{"s", distinctCharacters(0x100, 6)}}))["ok"], true);
      }
      if (c.during == During::Text) {
        h.post(cmd("text", {{"s", longText}}));
        ASSERT_TRUE(typingHasBegun(app, characters(longText)[0]));
      } else if (c.during == During::Wheel) {
        h.post(cmd("wheel", {{"n", -21474836}}));
        ASSERT_TRUE(app.waitFor("saw scroll-event"));
      } else if (c.during == During::TypedThenStopped) {
        // Stopped first: the borrowed keycodes stay unread (20 characters fit the spare ones at once).
        ::kill(app.pid(), SIGSTOP);
        EXPECT_EQ(h.send(cmd("text", {{"s", distinctCharacters(0x100, 20)}}))["ok"], true);
      } else if (c.during == During::ServerHeld) {
        hold = std::make_unique<ServerHold>(x);
        h.post(cmd("cursor"));
      }
      const auto start = std::chrono::steady_clock::now();
      if (c.signal)
        ::kill(h.pid(), c.signal);
      else
        h.closeInput();
      if (hold) {
        // The other client keeps the server (a stopped window manager, say), then lets go.
        const bool endedDuringHold = h.endsWithin(c.held_s);
        took_s = secondsSince(start);
        EXPECT_EQ(endedDuringHold, c.leftForNext || !c.holding);
        hold.reset();
      }
      h.wait(15.0);
      if (!took_s) took_s = secondsSince(start);
      if (c.signal != SIGKILL) {
        EXPECT_LT(took_s, c.atMost_s);
      }
    }
    std::printf("[ figure   ] %s: the helper ended after %.3f s\n", c.what, took_s);
    if (c.during == During::TypedThenStopped) ::kill(app.pid(), SIGCONT);
    if (c.leftForNext) {
      EXPECT_NE(keysDown(x), std::vector<int>{});
      HelperProcess next(x, {"desktop"});
      ASSERT_EQ(next.line(), "{\"ready\":true}");
      expectNothingDown(x);
      next.closeInput();
      EXPECT_EQ(next.wait(), 0);
    }
    expectNothingDown(x);
    EXPECT_TRUE(keyRepeats(x, XK_b));
    app.drain();
  }
  HelperProcess last(x, {"desktop"});
  ASSERT_EQ(last.line(), "{\"ready\":true}");
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);
  last.closeInput();
  EXPECT_EQ(last.wait(), 0);
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
