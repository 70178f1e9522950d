// Typing on a real X server where it used to go astray: a GTK target stopped in the middle of a text (its
// key events wait in its queue while the helper types on), characters the keyboard lacks by the hundred,
// Caps Lock on, a key held down, and the end of a session (input closed or a signal) while keys are down.
#include <gtest/gtest.h>

#include <signal.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "xvfb_session.h"

namespace kovtan::mac_helper::testing {
namespace {

// The fixture window at (40, 40): its entry, and an empty spot of its background below the widgets.
constexpr int kEntryX = 220, kEntryY = 97, kEmptyX = 220, kEmptyY = 280;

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

// UTF-8 of a character of the Basic Multilingual Plane.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (cp & 0x3F));
  return out;
}

// `count` distinct CJK ideographs.
std::string distinctCjk(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += utf8(0x4E00 + static_cast<char32_t>(i) * 3);
  return out;
}

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The fixture's entry as the application last reported it.
std::string lastEntry(const FixtureApp& app) {
  auto seen = app.seen();
  for (auto it = seen.rbegin(); it != seen.rend(); ++it)
    if (it->rfind("entry ", 0) == 0) return it->substr(6);
  return "";
}

// Waits until the entry reads `want`; on a timeout the failure shows what it read last.
void expectEntry(FixtureApp& app, const std::string& want, double timeout_s = 10.0) {
  if (lastEntry(app) == want) return;
  EXPECT_TRUE(app.waitFor("entry " + want, timeout_s)) << "the entry reads: " << lastEntry(app);
}

// Types one marker character after everything else and returns the entry as it reads with the marker at its
// end: the application has then handled every key event sent before it.
std::string entryWithMarker(HelperProcess& h, FixtureApp& app) {
  EXPECT_EQ(h.send(cmd("text", {{"s", "|"}}))["ok"], true);
  for (;;) {
    auto line = app.waitForPrefix("entry ");
    if (!line) return "(no marker came) " + lastEntry(app);
    if (line->back() == '|') return line->substr(6, line->size() - 7);
  }
}

void clearEntry(HelperProcess& h, FixtureApp& app) {
  if (lastEntry(app).empty()) return;
  h.send(cmd("key", {{"vk", 17}, {"d", true}}));
  h.send(cmd("key", {{"vk", 65}, {"d", true}}));
  h.send(cmd("key", {{"vk", 65}, {"d", false}}));
  h.send(cmd("key", {{"vk", 17}, {"d", false}}));
  h.send(cmd("key", {{"vk", 8}, {"d", true}}));
  h.send(cmd("key", {{"vk", 8}, {"d", false}}));
  expectEntry(app, "");
}

// A helper that has started, with the fixture's entry clicked into.
void clickEntry(HelperProcess& h) {
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  ASSERT_EQ(h.send(cmd("move", {{"x", kEntryX}, {"y", kEntryY}}))["ok"], true);
  ASSERT_EQ(h.send(cmd("btn", {{"d", true}}))["ok"], true);
  ASSERT_EQ(h.send(cmd("btn", {{"d", false}}))["ok"], true);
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
    clickEntry(h);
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

    // One character made of more marks than there are keycodes to borrow cannot be typed whole: the text
    // says so rather than wait for a keycode that cannot come free.
    std::string marks = "e";
    for (std::size_t i = 0; i < freeKeycodes.size() + 2; ++i) marks += utf8(0x300 + static_cast<char32_t>(i));
    EXPECT_EQ(h.send(cmd("text", {{"s", marks}}))["ok"], false);
    entryWithMarker(h, app);
    clearEntry(h, app);
    h.closeInput();
    EXPECT_EQ(h.wait(), 0);
  }
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);

  // The input ends while the target still has the text ahead of it: the borrowed keycodes keep their
  // characters until it has read them.
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  h.post(cmd("text", {{"s", "déjà vu"}}));
  ::kill(app.pid(), SIGSTOP);
  h.closeInput();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(app.pid(), SIGCONT);
  EXPECT_EQ(h.reply()["ok"], true);
  EXPECT_EQ(h.wait(), 0);
  expectEntry(app, "déjà vu");
  EXPECT_EQ(keycodesWithoutSymbols(x), freeKeycodes);
}

// A target that cannot say it has caught up: a borrowed keycode takes a new character only once it has
// been left alone for the grace period (2 s), well beyond this stall.
TEST(TypingOnX11, TextArrivesExactlyInATargetThatDoesNotAnswerPings) {
  XSession x;
  FixtureApp app(x, "Old Toolkit", 40, 40, Fixture::NoPing);
  int spare = static_cast<int>(keycodesWithoutSymbols(x).size());
  HelperProcess h(x, {"desktop"});
  clickEntry(h);
  typeLongText(h, app, distinctCjk(spare + 11), 0.5);
}

TEST(TypingOnX11, HeldKeysNeverRepeatAndEndWithTheSession) {
  XSession x;
  FixtureApp app(x, "Fixture App", 40, 40);
  const std::vector<int> freeKeycodes = keycodesWithoutSymbols(x);
  HelperProcess driver(x, {"desktop"});
  clickEntry(driver);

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

}  // namespace
}  // namespace kovtan::mac_helper::testing
