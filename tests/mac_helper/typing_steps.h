// Steps of typing tests on the GTK fixture (fixture_app.py) and the bare window: clicking into the entry,
// emptying it, and reading what a window has read up to a marker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "xvfb_session.h"

namespace kovtan::mac_helper::testing {

// The fixture window at (40, 40): its entry, and an empty spot of its background below the widgets.
constexpr int kEntryX = 220, kEntryY = 97, kEmptyX = 220, kEmptyY = 280;

// The fixture's entry as the application last reported it.
inline std::string lastEntry(const FixtureApp& app) { return app.last("entry "); }

// Waits until the entry reads `want`; on a timeout the failure shows what it read last.
inline void expectEntry(FixtureApp& app, const std::string& want, double timeout_s = 10.0) {
  if (lastEntry(app) == want) return;
  EXPECT_TRUE(app.waitFor("entry " + want, timeout_s)) << "the entry reads: " << lastEntry(app);
}

// Types `marker` (a key of the keyboard) after everything else and returns the window's text as it reads
// with the marker at its end, the marker left out: the window has then handled every key event sent before
// it. `field` is how the window reports its text ("entry " for the GTK fixture, "text " for the bare one).
inline std::string textWithMarker(HelperProcess& h, FixtureApp& app, const std::string& field = "entry ",
                                  const std::string& marker = "|") {
  EXPECT_EQ(h.send(cmd("text", {{"s", marker}}))["ok"], true);
  for (;;) {
    auto line = app.waitForPrefix(field);
    if (!line) return "(no marker came) " + app.last(field);
    if (line->size() >= field.size() + marker.size() && line->compare(line->size() - marker.size(), marker.size(), marker) == 0)
      return line->substr(field.size(), line->size() - field.size() - marker.size());
  }
}

inline std::string entryWithMarker(HelperProcess& h, FixtureApp& app) { return textWithMarker(h, app); }

// The first `n` characters of a text.
inline std::string firstCharacters(const std::string& s, std::size_t n) {
  std::string out;
  auto chars = characters(s);
  for (std::size_t i = 0; i < n && i < chars.size(); ++i) out += chars[i];
  return out;
}

inline void clearEntry(HelperProcess& h, FixtureApp& app) {
  if (lastEntry(app).empty()) return;
  h.send(cmd("key", {{"vk", 17}, {"d", true}}));
  h.send(cmd("key", {{"vk", 65}, {"d", true}}));
  h.send(cmd("key", {{"vk", 65}, {"d", false}}));
  h.send(cmd("key", {{"vk", 17}, {"d", false}}));
  h.send(cmd("key", {{"vk", 8}, {"d", true}}));
  h.send(cmd("key", {{"vk", 8}, {"d", false}}));
  expectEntry(app, "");
}

// A helper that has started, with the fixture's entry clicked into and the click handled: a key typed
// after it has arrived. (A GTK window may hold the X server grabbed for a moment while it takes the focus;
// stopped then, it would hold up every client.)
inline void clickEntry(HelperProcess& h, FixtureApp& app) {
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  ASSERT_EQ(h.send(cmd("move", {{"x", kEntryX}, {"y", kEntryY}}))["ok"], true);
  ASSERT_EQ(h.send(cmd("btn", {{"d", true}}))["ok"], true);
  ASSERT_EQ(h.send(cmd("btn", {{"d", false}}))["ok"], true);
  clearEntry(h, app);
  EXPECT_EQ(entryWithMarker(h, app), "");
  clearEntry(h, app);
}

inline double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace kovtan::mac_helper::testing
