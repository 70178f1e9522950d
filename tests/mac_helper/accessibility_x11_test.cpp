// The element reader over AT-SPI on a real X server with a private session bus: the GTK fixture read as
// numbered elements, acted on through them, and the refusals and failures around it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "xvfb_session.h"

namespace kovtan::mac_helper::testing {
namespace {

// Asks again until the answer's member `key` holds `want` (the application updates on its own time).
Json askUntil(HelperProcess& h, const std::string& command, const char* key, const Json& want) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Json got;
  do {
    got = h.send(command)["ok"];
    if (got.is_object() && got.contains(key) && got[key] == want) break;
  } while (std::chrono::steady_clock::now() < end);
  return got;
}

void clickAt(HelperProcess& h, const Json& el) {
  int x = el["l"].get<int>() + el["w"].get<int>() / 2, y = el["t"].get<int>() + el["h"].get<int>() / 2;
  ASSERT_EQ(h.send(cmd("move", {{"x", x}, {"y", y}}))["ok"], true);
  ASSERT_EQ(h.send(cmd("btn", {{"d", true}}))["ok"], true);
  ASSERT_EQ(h.send(cmd("btn", {{"d", false}}))["ok"], true);
}

TEST(AccessibilityOnX11, LookAndActOnTheFixture) {
  XSession x(true);
  FixtureApp editor(x, "Editor", 600, 40, Fixture::Plain);
  FixtureApp app(x, "Fixture App", 40, 40);
  {
    HelperProcess perms(x, {"permissions"});
    EXPECT_EQ(perms.line(), "{\"accessibility\":true,\"input\":true,\"screen\":true}");
  }
  HelperProcess h(x, {"desktop", std::to_string(editor.pid())});
  ASSERT_EQ(h.line(), "{\"ready\":true}");

  Json looked = h.send(cmd("look", {{"h", app.xid()}}))["ok"];
  ASSERT_TRUE(looked.is_object()) << looked.dump();
  EXPECT_EQ(looked["more"], false);
  EXPECT_EQ(looked["title"], "Fixture App");
  const Json& el = looked["elements"];
  ASSERT_EQ(el.size(), 5u) << looked.dump();
  struct Want {
    const char* role;
    const char* name;
    const char* extra;  // the members beyond role, name, frame, text and i
  };
  const Want want[] = {{"button", "Click me", ""},
                       {"edit", "", "value=\"\""},
                       {"checkbox", "Remember", "checked=false"},
                       {"edit", "", "secret=true"},
                       {"button", "Later", "disabled=true"}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(el[i]["i"], i + 1);
    EXPECT_EQ(el[i]["role"], want[i].role);
    EXPECT_EQ(el[i]["name"], want[i].name);
    std::string extra;
    for (auto& [k, v] : el[i].items())
      if (k != "role" && k != "name" && k != "l" && k != "t" && k != "w" && k != "h" && k != "text" && k != "i")
        extra += (extra.empty() ? "" : ",") + k + "=" + json::canonical_json(v);
    EXPECT_EQ(extra, want[i].extra);
  }

  // The editor is the caller: neither read nor pointed at.
  EXPECT_EQ(h.send(cmd("look", {{"h", editor.xid()}}))["error"], kSelf);
  EXPECT_EQ(h.send(cmd("at", {{"x", 700}, {"y", 100}}))["error"], kSelf);

  Json f = h.send(cmd("focus", {{"h", app.xid()}, {"max", true}}))["ok"];
  EXPECT_EQ(json::canonical_json(f), "{\"front\":true,\"h\":800,\"l\":0,\"minimized\":false,\"monitor\":{\"h\":800,"
                                     "\"l\":0,\"t\":0,\"w\":1280},\"pid\":" + std::to_string(app.pid()) +
                                         ",\"t\":0,\"w\":1280}");
  // The window moved: read it again before acting on frames.
  Json again = h.send(cmd("look", {{"h", app.xid()}}))["ok"]["elements"];
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[0]["w"], 1280);

  clickAt(h, again[0]);
  EXPECT_TRUE(app.waitFor("clicked"));
  EXPECT_EQ(askUntil(h, cmd("where", {{"i", 1}}), "name", "Clicked")["name"], "Clicked");

  EXPECT_EQ(h.send(cmd("focusEl", {{"i", 2}}))["ok"], true);
  EXPECT_EQ(h.send(cmd("text", {{"s", "héllo 👍"}}))["ok"], true);
  EXPECT_TRUE(app.waitFor("entry héllo 👍"));
  EXPECT_EQ(askUntil(h, cmd("where", {{"i", 2}}), "value", "héllo 👍")["value"], "héllo 👍");
  int cx = again[1]["l"].get<int>() + again[1]["w"].get<int>() / 2;
  int cy = again[1]["t"].get<int>() + again[1]["h"].get<int>() / 2;
  Json at = h.send(cmd("at", {{"x", cx}, {"y", cy}}))["ok"];
  EXPECT_EQ(at["role"], "edit");
  EXPECT_EQ(at["value"], "héllo 👍");

  clickAt(h, again[2]);
  EXPECT_TRUE(app.waitFor("check 1"));
  EXPECT_EQ(askUntil(h, cmd("where", {{"i", 3}}), "checked", true)["checked"], true);

  for (int i : {0, 6}) {
    EXPECT_TRUE(h.send(cmd("where", {{"i", i}}))["ok"].is_null());
    EXPECT_EQ(h.send(cmd("reveal", {{"i", i}}))["ok"], false);
    EXPECT_EQ(h.send(cmd("focusEl", {{"i", i}}))["ok"], false);
  }
  // The element table survives a refused look.
  EXPECT_EQ(h.send(cmd("look", {{"h", editor.xid()}}))["error"], kSelf);
  EXPECT_EQ(h.send(cmd("where", {{"i", 1}}))["ok"]["name"], "Clicked");
}

TEST(AccessibilityOnX11, ClickLinesNameTheirTarget) {
  XSession x(true);
  FixtureApp app(x, "Fixture App", 40, 40);
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  Json el = h.send(cmd("look", {{"h", app.xid()}}))["ok"]["elements"];
  ASSERT_EQ(el.size(), 5u);
  HelperProcess input(x, {"input", std::to_string(app.xid())});
  ASSERT_EQ(input.line(), "ready");
  // The button stays down until the observer has seen the press (it polls).
  int x0 = el[2]["l"].get<int>() + el[2]["w"].get<int>() / 2, y0 = el[2]["t"].get<int>() + el[2]["h"].get<int>() / 2;
  h.send(cmd("move", {{"x", x0}, {"y", y0}}));
  h.send(cmd("btn", {{"d", true}}));
  auto line = input.line();
  h.send(cmd("btn", {{"d", false}}));
  ASSERT_TRUE(line);
  std::string frame = std::to_string(el[2]["l"].get<int>()) + " " + std::to_string(el[2]["t"].get<int>()) + " " +
                      std::to_string(el[2]["w"].get<int>()) + " " + std::to_string(el[2]["h"].get<int>());
  std::string tail = " " + frame + " checkbox\tRemember";
  ASSERT_GE(line->size(), tail.size());
  EXPECT_EQ(line->substr(line->size() - tail.size()), tail) << *line;
}

TEST(AccessibilityOnX11, WindowsOutsideAccessibility) {
  XSession x(true);
  FixtureApp hidden(x, "Opaque", 40, 40, Fixture::Widgets, {{"NO_AT_BRIDGE", "1"}});
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  Json list = h.send(cmd("windows"))["ok"];
  bool listed = false;
  for (auto& w : list) listed = listed || w["hwnd"] == std::to_string(hidden.xid());
  EXPECT_TRUE(listed) << list.dump();
  EXPECT_EQ(h.send(cmd("look", {{"h", hidden.xid()}}))["error"],
            "That window cannot be read (it does not take part in Accessibility).");

  // A window opened after the helper started is listed and read; focus brings the opaque one back on top.
  FixtureApp later(x, "Later App", 500, 60);
  Json list2 = h.send(cmd("windows"))["ok"];
  bool laterListed = false;
  for (auto& w : list2) laterListed = laterListed || (w["hwnd"] == std::to_string(later.xid()) && w["front"] == true);
  EXPECT_TRUE(laterListed) << list2.dump();
  Json looked = h.send(cmd("look", {{"h", later.xid()}}))["ok"];
  ASSERT_TRUE(looked.is_object());
  EXPECT_EQ(looked["elements"].size(), 5u);
  EXPECT_EQ(looked["title"], "Later App");
  EXPECT_EQ(h.send(cmd("focus", {{"h", hidden.xid()}}))["ok"]["front"], true);
}

// A list of 9000 rows takes far longer than the time limit to read in full: each look stops at the limit,
// says there is more, and what it does report is read whole.
TEST(AccessibilityOnX11, LookKeepsItsTimeLimitOnALongList) {
  XSession x(true);
  FixtureApp app(x, "Long List", 40, 40, Fixture::LongList);
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  for (long long n : {150LL, 0LL}) {
    SCOPED_TRACE(n);
    auto start = std::chrono::steady_clock::now();
    Json looked = h.send(cmd("look", {{"h", app.xid()}, {"n", n}}))["ok"];
    double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took_s, 4.5);
    ASSERT_TRUE(looked.is_object());
    EXPECT_EQ(looked["more"], true);
    EXPECT_EQ(looked["title"], "Long List");
    EXPECT_LE(looked["elements"].size(), static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < looked["elements"].size(); ++i) {
      const Json& el = looked["elements"][i];
      EXPECT_EQ(el["role"], "listitem");
      EXPECT_EQ(el["name"], "Row " + std::to_string(i)) << el.dump();
      EXPECT_EQ(el["i"], static_cast<long long>(i + 1));
    }
  }
}

// A window whose application is stopped cannot answer Accessibility reads. `look`, `at` and `focus` on it
// still answer within the time limit: `look` with what it could read and "more" true (the window does take
// part in Accessibility, it only did not answer), `focus` with the frame, `at` with what it found. Once the
// application runs again, `look` reads it whole.
TEST(AccessibilityOnX11, AStoppedWindowIsAnsweredWithinTheTimeLimit) {
  XSession x(true);
  FixtureApp app(x, "Fixture App", 40, 40);
  HelperProcess h(x, {"desktop"});
  ASSERT_EQ(h.line(), "{\"ready\":true}");
  Json before = h.send(cmd("look", {{"h", app.xid()}}))["ok"];
  ASSERT_TRUE(before.is_object()) << before.dump();
  ASSERT_EQ(before["elements"].size(), 5u);
  const Json& button = before["elements"][0];
  const int bx = button["l"].get<int>() + button["w"].get<int>() / 2, by = button["t"].get<int>() + button["h"].get<int>() / 2;

  ::kill(app.pid(), SIGSTOP);
  enum class Answer { Look, At, Focus };
  struct Case {
    std::string command;
    Answer answer;
  };
  const Case cases[] = {{cmd("look", {{"h", app.xid()}}), Answer::Look},
                        {cmd("at", {{"x", bx}, {"y", by}}), Answer::At},
                        {cmd("focus", {{"h", app.xid()}}), Answer::Focus}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto start = std::chrono::steady_clock::now();
    Json reply = h.send(c.command, 20.0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.5);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    const Json& ok = reply["ok"];
    if (c.answer == Answer::Look) {
      EXPECT_EQ(ok["more"], true);
      EXPECT_EQ(ok["title"], "Fixture App");
      EXPECT_LE(ok["elements"].size(), 5u);
    } else if (c.answer == Answer::Focus) {
      EXPECT_EQ(ok["l"], 40);
      EXPECT_EQ(ok["pid"], app.pid());
    } else {
      EXPECT_TRUE(ok.is_null() || ok.is_object()) << ok.dump();
    }
  }
  ::kill(app.pid(), SIGCONT);
  Json after = h.send(cmd("look", {{"h", app.xid()}}))["ok"];
  ASSERT_TRUE(after.is_object()) << after.dump();
  EXPECT_EQ(after["more"], false);
  EXPECT_EQ(after["elements"].size(), 5u);
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
