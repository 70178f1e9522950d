#include <gtest/gtest.h>

#include "mac_helper/accessibility.h"
#include "rig.h"

namespace kovtan::mac_helper::testing {
namespace {

std::string s(const char* v) { return v; }

TEST(ElementRecords, RolesTable) {
  struct Case {
    std::optional<std::string> role, subrole;
    std::string simple;
  };
  const Case cases[] = {
      {"AXButton", {}, "button"},          {"AXMenuButton", {}, "button"},
      {"AXDisclosureTriangle", {}, "button"}, {"AXPopUpButton", {}, "combobox"},
      {"AXComboBox", {}, "combobox"},      {"AXTextField", {}, "edit"},
      {"AXTextArea", {}, "edit"},          {"AXLink", {}, "hyperlink"},
      {"AXMenuBarItem", {}, "menuitem"},   {"AXCheckBox", {}, "checkbox"},
      {"AXRadioButton", s("AXTabButton"), "tabitem"}, {"AXRadioButton", {}, "radiobutton"},
      {"AXRow", s("AXOutlineRow"), "treeitem"}, {"AXRow", s("AXTableRow"), "listitem"},
      {"AXCell", {}, "dataitem"},          {"AXSlider", {}, "slider"},
      {"AXIncrementor", {}, "spinner"},    {"AXWebArea", {}, "document"},
      {"AXStaticText", {}, "text"},        {"AXImage", {}, "image"},
      {"AXSplitGroup", {}, "pane"},        {"AXOutline", {}, "tree"},
      {"AXTabGroup", {}, "tab"},           {"AXGroup", {}, "group"},
      {"AXPushButton", {}, "pushbutton"},  {"Custom", {}, "custom"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(simplifiedRole(c.role, c.subrole), c.simple) << c.role.value_or("(none)");
}

TEST(ElementRecords, NamesAndStates) {
  Rect f{10, 10, 50, 20};
  auto deep = [&](int depth, const std::string& text) {
    Node row = node("AXRow", f, {{"AXHelp", s("row help")}});
    Node cur = row;
    for (int i = 0; i < depth; ++i) {
      Node g = node("AXGroup", f);
      adopt(cur, {g});
      cur = g;
    }
    adopt(cur, {node("AXStaticText", f, {{"AXValue", text}})});
    return row;
  };
  // A row whose first 41 queued descendants hold no text: the text lies beyond the search.
  Node wide = node("AXRow", f, {{"AXHelp", s("wide help")}});
  std::vector<Node> fillers;
  for (int i = 0; i < 40; ++i) fillers.push_back(node("AXGroup", f));
  fillers.push_back(node("AXStaticText", f, {{"AXValue", s("too far")}}));
  adopt(wide, fillers);

  struct Case {
    const char* what;
    Node element;
    std::string json;
  };
  const Case cases[] = {
      {"description names a button", node("AXButton", f, {{"AXTitle", s("")}, {"AXDescription", s("Close")}}),
       R"({"h":20,"l":10,"name":"Close","role":"button","t":10,"text":false,"w":50})"},
      {"placeholder names a field", node("AXTextField", f, {{"AXPlaceholderValue", s("Search")}, {"AXValue", s("")}}),
       R"({"h":20,"l":10,"name":"Search","role":"edit","t":10,"text":true,"value":"","w":50})"},
      {"text three levels down", deep(2, "Row three"),
       R"({"h":20,"l":10,"name":"Row three","role":"listitem","t":10,"text":false,"w":50})"},
      {"text beyond 40 descendants", wide,
       R"({"h":20,"l":10,"name":"wide help","role":"listitem","t":10,"text":false,"w":50})"},
      {"line breaks and tabs", node("AXButton", f, {{"AXTitle", s("\r\n  Save\tall\nfiles  \t")}}),
       R"({"h":20,"l":10,"name":"Save all files","role":"button","t":10,"text":false,"w":50})"},
      {"80 characters", node("AXButton", f, {{"AXTitle", std::string(85, 'x')}}),
       R"({"h":20,"l":10,"name":")" + std::string(80, 'x') + R"(","role":"button","t":10,"text":false,"w":50})"},
      {"secret field", node("AXTextField", f, {{"AXValue", s("hunter2")}}, "AXSecureTextField"),
       R"({"h":20,"l":10,"name":"","role":"edit","secret":true,"t":10,"text":true,"w":50})"},
      {"mixed checkbox", node("AXCheckBox", f, {{"AXTitle", s("Mixed")}, {"AXValue", AxNumber{2}}}),
       R"({"checked":false,"h":20,"l":10,"name":"Mixed","role":"checkbox","t":10,"text":false,"w":50})"},
      {"checked, disabled, expanded", node("AXCheckBox", f, {{"AXTitle", s("On")}, {"AXValue", AxNumber{1}}, {"AXEnabled", false}, {"AXExpanded", true}}),
       R"({"checked":true,"disabled":true,"expanded":true,"h":20,"l":10,"name":"On","role":"checkbox","t":10,"text":false,"w":50})"},
      {"slider value as a number", node("AXSlider", f, {{"AXTitle", s("Vol")}, {"AXValue", AxNumber{0.25}}}),
       R"({"h":20,"l":10,"name":"Vol","role":"slider","t":10,"text":false,"value":"0.25","w":50})"},
      {"static text named by its value", node("AXStaticText", f, {{"AXTitle", s("t")}, {"AXValue", AxNumber{42}}}),
       R"({"h":20,"l":10,"name":"42","role":"text","t":10,"text":false,"w":50})"},
  };
  for (const auto& c : cases) {
    Rig r;
    EXPECT_EQ(json::canonical_json(describe(r.st, c.element)), c.json) << c.what;
  }
  Rig r;
  Node noFrame = node("AXButton", f);
  noFrame->attrs.erase("AXSize");
  EXPECT_TRUE(describe(r.st, noFrame).is_null());
}

// A window 400x300 with a tree: a group holding a button, a text field, an out-of-window button, a thin
// button, a nameless button and a nameless text field.
struct TreeRig : Rig {
  Node app = node("AXApplication", {0, 0, 0, 0});
  Node win = node("AXWindow", {0, 0, 400, 300}, {{"AXTitle", s("Doc  ")}});
  Node group = node("AXGroup", {0, 0, 400, 300});
  Node ok = node("AXButton", {10, 10, 80, 20}, {{"AXTitle", s("OK")}});
  Node label = node("AXStaticText", {20, 12, 30, 16}, {{"AXValue", s("OK")}});
  Node field = node("AXTextField", {10, 40, 200, 20}, {{"AXTitle", s("Name")}, {"AXValue", s("Ann")}});
  Node outside = node("AXButton", {10, 400, 80, 20}, {{"AXTitle", s("Below")}});
  Node thin = node("AXButton", {10, 70, 1, 20}, {{"AXTitle", s("Thin")}});
  Node nameless = node("AXButton", {10, 100, 80, 20});
  Node blank = node("AXTextField", {10, 130, 80, 20});
  TreeRig() {
    p.addWindow(42, 9, {0, 0, 400, 300}, "Doc window");
    win->windowNumber = 42;
    adopt(app, {win});
    app->attrs["AXWindows"] = app->attrs["AXChildren"];
    adopt(win, {group, nameless, blank});
    adopt(group, {ok, field, outside, thin});
    adopt(ok, {label});
    p.apps[9] = app;
  }
  std::vector<std::string> names(const Json& look) {
    std::vector<std::string> out;
    for (auto& e : look["elements"]) out.push_back(std::to_string(e["i"].get<int>()) + ":" + e["name"].get<std::string>());
    return out;
  }
};

TEST(Look, ReportsActionableElementsInDocumentOrder) {
  TreeRig r;
  Json all = look(r.st, 42, 150);
  EXPECT_EQ(r.names(all), (std::vector<std::string>{"1:OK", "2:Name", "3:"}));
  EXPECT_EQ(all["more"], false);
  EXPECT_EQ(all["title"], "Doc");
  EXPECT_EQ(all["elements"][1]["value"], "Ann");
  ASSERT_EQ(r.st.refs.size(), 3u);
  EXPECT_EQ(r.st.refs[0], Element(r.ok));

  struct Limit {
    long long n;
    std::vector<std::string> names;
    bool more;
  };
  for (const auto& c : std::vector<Limit>{{0, {}, true}, {1, {"1:OK"}, true}, {2, {"1:OK", "2:Name"}, true},
                                          {3, {"1:OK", "2:Name", "3:"}, false}}) {
    Json j = look(r.st, 42, c.n);
    EXPECT_EQ(r.names(j), c.names) << c.n;
    EXPECT_EQ(j["more"], c.more) << c.n;
  }
  // A window with no actionable element: empty, complete. Title falls back to the window name.
  adopt(r.win, {node("AXStaticText", {0, 0, 50, 50}, {{"AXValue", s("hi")}})});
  r.win->attrs.erase("AXTitle");
  Json empty = look(r.st, 42, 0);
  EXPECT_EQ(empty["elements"].size(), 0u);
  EXPECT_EQ(empty["more"], false);
  EXPECT_EQ(empty["title"], "Doc window");
}

TEST(Look, FailuresAndTheElementTable) {
  TreeRig r;
  look(r.st, 42, 150);
  struct Case {
    const char* what;
    std::function<void(TreeRig&)> setup;
    uint32_t id;
    std::string message;
    std::size_t refsAfter;
  };
  const Case cases[] = {
      {"closed", [](TreeRig&) {}, 7, "That window has closed.", 3},
      {"caller's window", [](TreeRig& t) { t.st.ownPid = 9; }, 42, "The agent cannot drive Kovtan itself.", 3},
      {"not allowed", [](TreeRig& t) { t.p.trusted = false; }, 42,
       "Kovtan needs Accessibility access to read apps. Ask the user to allow Kovtan in System Settings > Privacy "
       "& Security > Accessibility.",
       3},
      {"unreadable", [](TreeRig& t) { t.p.apps.clear(); }, 42,
       "That window cannot be read (it does not take part in Accessibility).", 0},
  };
  for (const auto& c : cases) {
    TreeRig t;
    look(t.st, 42, 150);
    c.setup(t);
    try {
      look(t.st, c.id, 150);
      ADD_FAILURE() << c.what;
    } catch (const Fail& f) {
      EXPECT_EQ(f.message(), c.message) << c.what;
    }
    EXPECT_EQ(t.st.refs.size(), c.refsAfter) << c.what;
  }
  // Element numbers through the server: 0, negative and one past the end are null; reveal/focusEl false.
  for (const char* i : {"0", "-1", "4"}) {
    EXPECT_EQ(r.sendRaw(std::string(R"({"c":"where","i":)") + i + "}"), "{\"ok\":null}");
    EXPECT_EQ(r.sendRaw(std::string(R"({"c":"reveal","i":)") + i + "}"), "{\"ok\":false}");
    EXPECT_EQ(r.sendRaw(std::string(R"({"c":"focusEl","i":)") + i + "}"), "{\"ok\":false}");
  }
  EXPECT_EQ(r.send(R"({"c":"where","i":"2"})")["ok"]["name"], "Name");
  EXPECT_EQ(r.sendRaw(R"({"c":"reveal","i":1})"), "{\"ok\":true}");
  EXPECT_EQ(r.ok->actions, std::vector<std::string>{"AXScrollToVisible"});
  EXPECT_EQ(r.sendRaw(R"({"c":"focusEl","i":2})"), "{\"ok\":true}");
  r.field->settable = false;
  EXPECT_EQ(r.sendRaw(R"({"c":"focusEl","i":2})"), "{\"ok\":false}");
  // A second look renumbers.
  adopt(r.win, {r.blank, r.group});
  look(r.st, 42, 150);
  EXPECT_EQ(r.send(R"({"c":"where","i":1})")["ok"]["name"], "");
  EXPECT_EQ(r.send(R"({"c":"where","i":2})")["ok"]["name"], "OK");
}

TEST(Look, AtAnswersTheElementItselfWhileClicksReportTheTarget) {
  TreeRig r;
  r.p.elementAtPoint = r.label;
  EXPECT_EQ(r.send(R"({"c":"at","x":25,"y":15})")["ok"]["role"], "text");
  EXPECT_EQ(clickTarget(r.st, r.label), Element(r.ok));
  r.p.elementAtPoint = nullptr;
  EXPECT_EQ(r.sendRaw(R"({"c":"at","x":25,"y":15})"), "{\"ok\":null}");
  // An image whose parent is not clickable stays the target itself.
  Node img = node("AXImage", {0, 0, 5, 5});
  adopt(r.group, {img});
  EXPECT_EQ(clickTarget(r.st, img), Element(img));
}

TEST(Look, NodeBudgetAndTimeLimitEndTheWalk) {
  // A long chain of groups with a button at the very end.
  TreeRig r;
  Node cur = r.win;
  for (int i = 0; i < 9000; ++i) {
    Node g = node("AXGroup", {0, 0, 400, 300});
    adopt(cur, {g});
    cur = g;
  }
  adopt(cur, {node("AXButton", {1, 1, 50, 50}, {{"AXTitle", s("Deep")}})});
  r.p.childrenReads = 0;
  Json j = look(r.st, 42, 150);
  EXPECT_EQ(j["more"], true);
  EXPECT_EQ(j["elements"].size(), 0u);
  EXPECT_EQ(r.p.childrenReads, 8000);  // every visited element reads its children once

  // The same tree within the budget, but each visit costs 1 ms: the walk stops after 4 s.
  TreeRig t;
  cur = t.win;
  for (int i = 0; i < 7000; ++i) {
    Node g = node("AXGroup", {0, 0, 400, 300});
    adopt(cur, {g});
    cur = g;
  }
  adopt(cur, {node("AXButton", {1, 1, 50, 50}, {{"AXTitle", s("Deep")}})});
  t.p.onChildrenRead = [&] { t.clock->advance_s(0.001); };
  t.p.childrenReads = 0;
  Json timed = look(t.st, 42, 150);
  EXPECT_EQ(timed["more"], true);
  EXPECT_EQ(timed["elements"].size(), 0u);
  EXPECT_NEAR(static_cast<double>(t.p.childrenReads), 4001, 2);
  // Without the delay the same tree is read to the end.
  t.p.onChildrenRead = nullptr;
  EXPECT_EQ(look(t.st, 42, 150)["elements"].size(), 1u);
}

// The time limit holds inside reads too: a children list that is slow to read stops at the limit, and an
// element whose record was being read when it passed is not reported half read.
TEST(Look, TheTimeLimitHoldsInsideSlowReads) {
  TreeRig r;
  Node list = node("AXList", {0, 0, 400, 300});
  std::vector<Node> rows;
  for (int i = 0; i < 9000; ++i) {
    Node row = node("AXRow", {0, 20.0 * i, 400, 20});
    adopt(row, {node("AXStaticText", {0, 20.0 * i, 400, 20}, {{"AXValue", "Row " + std::to_string(i)}})});
    rows.push_back(row);
  }
  adopt(list, rows);
  adopt(r.win, {list});
  // Each row of the list costs 1 ms to read: the list alone would take 9 s.
  r.p.onChildItem = [&] { r.clock->advance_s(0.001); };
  double start = r.clock->monotonic_s();
  Json j = look(r.st, 42, 150);
  EXPECT_EQ(j["more"], true);
  EXPECT_EQ(j["elements"].size(), 0u);
  EXPECT_EQ(j["title"], "Doc");  // the title is still read, in the short allowance after the limit
  EXPECT_NEAR(static_cast<double>(r.p.childItemsRead), 4000, 2);  // the remaining rows are skipped
  EXPECT_LE(r.clock->monotonic_s() - start, 4.0 + 0.25);
  EXPECT_FALSE(r.p.readDeadline);  // lifted again for the commands that follow
  r.p.onChildItem = nullptr;
  Json quick = look(r.st, 42, 3);
  EXPECT_EQ(r.names(quick), (std::vector<std::string>{"1:Row 0", "2:Row 1", "3:Row 2"}));

  // The limit passes while a text field's value is read: the field is not reported without it.
  TreeRig t;
  t.p.onRead = [&](const FakeNode& n, const std::string& name) {
    if (&n == t.field.get() && name == "AXValue") t.clock->advance_s(5);
  };
  Json cut = look(t.st, 42, 150);
  EXPECT_EQ(cut["more"], true);
  EXPECT_EQ(t.names(cut), std::vector<std::string>{"1:OK"});
}

// An application that does not answer (stopped or stuck) keeps every element command within the time
// limit. `look` does not say the window stays out of Accessibility: it answers what it read, here nothing,
// with "more" true and the window's own name.
TEST(Look, AnApplicationThatDoesNotAnswerCostsACommandTheTimeLimitAtMost) {
  TreeRig r;
  // A read of the stuck application waits for an answer until the read deadline (5 s without one).
  auto stall = [&] {
    double now = r.clock->monotonic_s();
    r.clock->advance_s(r.p.readDeadline ? std::max(0.0, *r.p.readDeadline - now) + 0.001 : 5.0);
  };
  r.p.onRead = [&](const FakeNode& n, const std::string&) {
    if (&n == r.app.get()) stall();
  };
  double start = r.clock->monotonic_s();
  EXPECT_EQ(r.sendRaw(R"({"c":"look","h":42})"), R"({"ok":{"elements":[],"more":true,"title":"Doc window"}})");
  EXPECT_LE(r.clock->monotonic_s() - start, kReadTimeLimit_s + 0.01);

  r.p.onRead = nullptr;
  look(r.st, 42, 150);  // numbers the elements while the application answers
  r.p.elementAtPoint = r.ok;
  r.p.onRead = [&](const FakeNode&, const std::string&) { stall(); };
  for (const char* line : {R"({"c":"at","x":20,"y":20})", R"({"c":"where","i":1})"}) {
    double t0 = r.clock->monotonic_s();
    EXPECT_EQ(r.sendRaw(line), R"({"ok":null})") << line;
    EXPECT_LE(r.clock->monotonic_s() - t0, kReadTimeLimit_s + 0.01) << line;
    EXPECT_FALSE(r.p.readDeadline) << line;
  }
  // `focus` answers the frame, its reads ending early enough for its final wait to fit the limit too.
  double t0 = r.clock->monotonic_s();
  EXPECT_EQ(r.send(R"({"c":"focus","h":42})")["ok"]["w"], 400);
  EXPECT_LE(r.clock->monotonic_s() - t0, kReadTimeLimit_s);
  EXPECT_EQ(r.p.activated, std::vector<int32_t>{9});
}

}  // namespace
}  // namespace kovtan::mac_helper::testing
