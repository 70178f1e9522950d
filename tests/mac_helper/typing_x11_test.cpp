// Typing on a real X server where it used to go astray: a GTK target stopped in the middle of a text (its
// key events wait in its queue while the helper types on), characters the keyboard lacks by the hundred,
// Caps Lock on, a key held down, and the end of a session (input closed or a signal) while keys are down.
#include <gtest/gtest.h>

#include <signal.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "typing_steps.h"
#include "xvfb_session.h"

namespace kovtan::mac_helper::testing {
namespace {

// Characters no key of the server's keyboard carries: accented Latin in both cases, CJK, and emoji outside
// the Basic Multilingual Plane; 60 in all.
const char* const kForeign[] = {
    "à", "é", "î", "õ", "ü", "ç", "ñ", "å", "ø", "æ", "À", "É", "Î", "Õ", "Ü", "Ç", "Ñ", "Å", "Ø", "Æ",
    "的", "一", "是", "不", "了", "人", "我", "在", "有", "他", "这", "中", "大", "来", "上", "国", "个", "到",
    "说", "们", "为", "子", "和", "你", "地", "😀", "😂", "🥰", "😎", "🤔", "👍", "🎉", "🔥", "🌟", "🍕", "🚀",
    "🐱", "🌈", "🎵", "💡"};
constexpr int kForeignCount = sizeof kForeign / sizeof kForeign[0];

// `count` characters drawn from kForeign (every one of them when count allows), in an order set by `seed`.
std::string drawForeign(int count, unsigned seed) {
  std::string out;
  unsigned state = seed * 2654435761u + 12345u;
  for (int i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    int pick = i < kForeignCount && i % 2 == 0 ? i : static_cast<int>((state >> 8) % kForeignCount);
    out += kForeign[pick];
  }
  return out;
}

// Types a long text, reading what the application reports as it comes (a full pipe would stop it), and
// expects it in the entry; the application is stopped for `stall_s` while the helper types.
void typeLongText(HelperProcess& h, FixtureApp& app, const std::string& text, double stall_s) {
  h.post(cmd("text", {{"s", text}}));
  if (stall_s > 0) {
    ::kill(app.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(stall_s));
    ::kill(app.pid(), SIGCONT);
  }
  expectEntry(app, text, 60.0);
  EXPECT_EQ(h.reply(60.0)["ok"], true);
}

TEST(TypingOnX11, TextArrivesExactlyWhileTheTargetStalls) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::vector<int> freeKeycodes = keycodesWithoutSymbols(x);
  {
    HelperProcess h(x, {"desktop"});
    clickEntry(h, app);
    for (bool locks : {false, true}) {
      // Caps Lock, and Num Lock where the usual keymaps put it.
      lockModifiers(x, LockMask | Mod2Mask, locks ? LockMask | Mod2Mask : 0);
      for (unsigned run = 0; run < 3; ++run) {
        SCOPED_TRACE(std::string(locks ? "Caps Lock and Num Lock on, run " : "run ") + std::to_string(run));
        clearEntry(h, app);
        std::string text = drawForeign(200, run + (locks ? 3 : 0));
        ASSERT_EQ(codePoints(text), 200u);
        typeLongText(h, app, text, 1.0);
      }
      // Keys the keyboard has, and a key press, come out as written whatever the lock state.
      clearEntry(h, app);
      EXPECT_EQ(h.send(cmd("text", {{"s", "abc Hello"}}))["ok"], true);
      h.send(cmd("key", {{"vk", 65}, {"d", true}}));
      h.send(cmd("key", {{"vk", 65}, {"d", false}}));
      EXPECT_EQ(entryWithMarker(h, app), "abc Helloa");
      EXPECT_EQ(lockedModifiers(x) & (LockMask | Mod2Mask), locks ? static_cast<unsigned>(LockMask | Mod2Mask) : 0u);
    }
    lockModifiers(x, LockMask | Mod2Mask, 0);

    // Many more distinct characters than the server has free keycodes, into a target that keeps up.
    clearEntry(h, app);
    typeLongText(h, app, distinctCjk(500), 0);
    clearEntry(h, app);

    // A character is typed whole or not at all. "a" with 25 distinct combining marks fits the borrowed
    // keycodes (both levels of each) and arrives whole; a character of more marks than that cannot, and
    // neither it nor anything after it arrives.
    const std::size_t cells = 2 * freeKeycodes.size();
    ASSERT_GE(cells, 25u);
    const std::string fits = "a" + distinctCharacters(0x300, 25) + "b";
    EXPECT_EQ(h.send(cmd("text", {{"s", fits}}))["ok"], true);
    EXPECT_EQ(entryWithMarker(h, app), fits);
    clearEntry(h, app);
    const std::string tooMany = "x" + ("e" + distinctCharacters(0x300, static_cast<int>(cells) + 2)) + "b";
    EXPECT_EQ(h.send(cmd("text", {{"s", tooMany}}))["ok"], false);
    EXPECT_EQ(entryWithMarker(h, app), "x");
    clearEntry(h, app);
    h.closeInput();
    EXPECT_EQ(h.wait(), 0);
  }
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);

  // The input ends while the target still has the text ahead of it: the helper ends within the second,
  // and the borrowed keycodes keep their characters until the target has read them; the next helper gives
  // them back.
  {
    HelperProcess h(x, {"desktop"});
    ASSERT_EQ(h.line(), "{\"ready\":true}");
    h.post(cmd("text", {{"s", "déjà vu"}}));
    ::kill(app.pid(), SIGSTOP);
    h.closeInput();
    EXPECT_EQ(h.reply()["ok"], true);
    EXPECT_EQ(h.wait(), 0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(app.pid(), SIGCONT);
  expectEntry(app, "déjà vu");
  HelperProcess next(x, {"desktop"});
  ASSERT_EQ(next.line(), "{\"ready\":true}");
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);
  next.closeInput();
  EXPECT_EQ(next.wait(), 0);
}

// A target that cannot say it has caught up: a borrowed keycode never takes another character while the
// target may not have read the one it carries, and the two levels of the spare keycodes hold this text.
TEST(TypingOnX11, TextArrivesExactlyInATargetThatDoesNotAnswerPings) {
  XSession x;
  FixtureApp app(x, "Old Toolkit", 40, 40, Fixture::NoPing);
  int spare = static_cast<int>(keycodesWithoutSymbols(x).size());
  HelperProcess h(x, {"desktop"});
  clickEntry(h, app);
  typeLongText(h, app, distinctCjk(spare + 11), 0.5);
}

TEST(TypingOnX11, HeldKeysNeverRepeatAndEndWithTheSession) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::vector<int> freeKeycodes = keycodesWithoutSymbols(x);
  HelperProcess driver(x, {"desktop"});
  clickEntry(driver, app);

  // Held for a second: one character.
  EXPECT_EQ(driver.send(cmd("key", {{"vk", 66}, {"d", true}}))["ok"], true);
  EXPECT_FALSE(keyRepeats(x, XK_b));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(driver.send(cmd("key", {{"vk", 66}, {"d", false}}))["ok"], true);
  EXPECT_TRUE(keyRepeats(x, XK_b));
  EXPECT_EQ(entryWithMarker(driver, app), "b");
  clearEntry(driver, app);

  // Shift, a letter and the button held when the session ends, however it ends.
  struct Ending {
    const char* what;
    int signal;  // 0: the input closes
  };
  for (const Ending& end : {Ending{"end of input", 0}, Ending{"SIGINT", SIGINT}, Ending{"SIGTERM", SIGTERM},
                            Ending{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(end.what);
    {
      HelperProcess h(x, {"desktop"});
      ASSERT_EQ(h.line(), "{\"ready\":true}");
      h.send(cmd("move", {{"x", kEmptyX}, {"y", kEmptyY}}));
      h.send(cmd("key", {{"vk", 16}, {"d", true}}));
      h.send(cmd("key", {{"vk", 66}, {"d", true}}));
      h.send(cmd("btn", {{"d", true}}));
      expectEntry(app, "B");
      ASSERT_FALSE(keysDown(x).empty());
      if (end.signal)
        ::kill(h.pid(), end.signal);
      else
        h.closeInput();
      EXPECT_EQ(h.wait(), 0);
    }
    EXPECT_EQ(keysDown(x), std::vector<int>{});
    EXPECT_EQ(queryPointer(x).mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask), 0u);
    EXPECT_TRUE(keyRepeats(x, XK_b));
    EXPECT_EQ(entryWithMarker(driver, app), "B");
    clearEntry(driver, app);
    driver.send(cmd("move", {{"x", kEntryX}, {"y", kEntryY}}));
  }

  // A signal in the middle of a long text: typing stops at the next character.
  std::string words;
  for (int i = 0; i < 75; ++i) words += "déjà vu ";
  {
    HelperProcess h(x, {"desktop"});
    ASSERT_EQ(h.line(), "{\"ready\":true}");
    h.post(cmd("text", {{"s", words}}));
    ASSERT_TRUE(app.waitForPrefix("entry d"));
    ::kill(h.pid(), SIGTERM);
    EXPECT_EQ(h.wait(), 0);
  }
  EXPECT_EQ(keysDown(x), std::vector<int>{});
  std::string typed = entryWithMarker(driver, app);
  EXPECT_LT(codePoints(typed), codePoints(words));
  EXPECT_EQ(words.substr(0, typed.size()), typed);
  driver.closeInput();
  EXPECT_EQ(driver.wait(), 0);
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);
}

// A GTK target stopped for 20 s, twice as long as the helper waits for a window to catch up. The helper
// types what it can without re-mapping a keycode the target has not read, then stops and answers false:
// the first text gets exactly as many new characters as there are borrowed places, the second its
// characters that are mapped already. Once the target runs again, typing goes on exactly.
TEST(TypingOnX11, ATargetFarBehindGetsACorrectPrefixAndNeverAWrongCharacter) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::size_t cells = 2 * keycodesWithoutSymbols(x).size();
  HelperProcess h(x, {"desktop"});
  clickEntry(h, app);
  const std::string first = distinctCjk(static_cast<int>(cells) + 20);
  const std::string second = firstCharacters(first, 5) + distinctCharacters(0x5E00, 20, 3);

  auto stopped = std::chrono::steady_clock::now();
  ::kill(app.pid(), SIGSTOP);
  for (const std::string* text : {&first, &second}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.send(cmd("text", {{"s", *text}}), 30.0)["ok"], false);
    EXPECT_LT(secondsSince(start), 15.0);
    EXPECT_EQ(h.send(cmd("text", {{"s", "|"}}))["ok"], true);
  }
  EXPECT_GE(secondsSince(stopped), 19.0);
  ::kill(app.pid(), SIGCONT);
  EXPECT_EQ(textWithMarker(h, app, "entry ", "#"), firstCharacters(first, cells) + "|" + firstCharacters(second, 5) + "|");

  clearEntry(h, app);
  const std::string more = distinctCharacters(0x6000, static_cast<int>(cells) + 20, 3);
  EXPECT_EQ(h.send(cmd("text", {{"s", more}}), 30.0)["ok"], true);
  EXPECT_EQ(entryWithMarker(h, app), more);
}

// A window of Xlib alone cannot be pinged: nothing ever says it has read a borrowed keycode, so none is
// re-mapped while it is on screen. Stopped for 3 s, it gets as many new characters as there are borrowed
// places, and the helper answers false for the rest at once; characters already mapped can still be typed.
// Once the window is gone, the next helper gives the keycodes back.
TEST(TypingOnX11, AWindowThatCannotBePingedNeverGetsAWrongCharacter) {
  XSession x;
  const std::vector<int> freeKeycodes = keycodesWithoutSymbols(x);
  const std::size_t cells = 2 * freeKeycodes.size();
  auto bare = std::make_unique<FixtureApp>(x, "Bare Window", 40, 40, Fixture::Bare);
  {
    HelperProcess h(x, {"desktop"});
    ASSERT_EQ(h.line(), "{\"ready\":true}");
    h.send(cmd("move", {{"x", 200}, {"y", 150}}));
    h.send(cmd("btn", {{"d", true}}));
    h.send(cmd("btn", {{"d", false}}));
    const std::string text = distinctCjk(static_cast<int>(cells) + 10);
    ::kill(bare->pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    h.post(cmd("text", {{"s", text}}));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::kill(bare->pid(), SIGCONT);
    EXPECT_EQ(h.reply()["ok"], false);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(textWithMarker(h, *bare, "text "), firstCharacters(text, cells));

    const std::string again = firstCharacters(text, 7);
    EXPECT_EQ(h.send(cmd("text", {{"s", again}}))["ok"], true);
    EXPECT_EQ(h.send(cmd("text", {{"s", "\xc3\xa9"}}))["ok"], false);
    EXPECT_EQ(textWithMarker(h, *bare, "text "), firstCharacters(text, cells) + "|" + again);
    h.closeInput();
    EXPECT_EQ(h.wait(), 0);
  }
  EXPECT_NE(keycodesWithoutSymbols(x), freeKeycodes);
  const uint32_t bareWindow = bare->xid();
  bare.reset();
  ASSERT_TRUE(waitWindowGone(x, bareWindow));
  HelperProcess next(x, {"desktop"});
  ASSERT_EQ(next.line(), "{\"ready\":true}");
  next.closeInput();
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);
}

// Two helpers type characters the keyboard lacks into one entry at the same time, each its own alphabet.
// Whatever the interleaving, each helper's characters arrive as its text (or the start of it when it
// answered false), and no character of either turns into another.
TEST(TypingOnX11, TwoHelpersTypingAtOnceNeverCross) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::vector<int> freeKeycodes = keycodesWithoutSymbols(x);
  const std::string alphabets[2] = {distinctCjk(20), distinctCharacters(0xAC00, 20, 7)};
  std::string texts[2];
  for (int i = 0; i < 2; ++i) texts[i] = alphabets[i] + alphabets[i];
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HelperProcess a(x, {"desktop"}), b(x, {"desktop"});
    clickEntry(a, app);
    ASSERT_EQ(b.line(), "{\"ready\":true}");
    clearEntry(a, app);
    a.post(cmd("text", {{"s", texts[0]}}));
    b.post(cmd("text", {{"s", texts[1]}}));
    const bool whole[2] = {a.reply(30.0)["ok"] == true, b.reply(30.0)["ok"] == true};
    const std::string entry = entryWithMarker(a, app);
    std::string got[2];
    for (const std::string& c : characters(entry)) {
      bool known = false;
      for (int i = 0; i < 2; ++i) {
        if (alphabets[i].find(c) == std::string::npos) continue;
        got[i] += c;
        known = true;
      }
      EXPECT_TRUE(known) << "a character neither helper typed: " << c;
    }
    for (int i = 0; i < 2; ++i) {
      if (whole[i])
        EXPECT_EQ(got[i], texts[i]);
      else
        EXPECT_EQ(texts[i].substr(0, got[i].size()), got[i]);
    }
    a.closeInput();
    b.closeInput();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
  }
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
