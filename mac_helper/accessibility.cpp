#include "mac_helper/accessibility.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <deque>
#include <map>

#include "common/clock.h"
#include "mac_helper/text_clean.h"
#include "mac_helper/windows.h"

namespace kovtan::mac_helper {

const std::set<std::string> clickable = {"button",   "hyperlink",   "menuitem", "listitem", "tabitem",
                                         "checkbox", "radiobutton", "treeitem", "combobox"};
const std::set<std::string> actionable = {"button",      "hyperlink", "menuitem", "listitem", "tabitem",
                                          "checkbox",    "radiobutton", "treeitem", "combobox", "edit",
                                          "slider",      "dataitem",    "spinner"};

namespace {

const char* const kNeedsAccessRead =
    "Kovtan needs Accessibility access to read apps. Ask the user to allow Kovtan in System Settings > Privacy & "
    "Security > Accessibility.";
const char* const kUnreadable = "That window cannot be read (it does not take part in Accessibility).";

std::string number_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

AxValue attr(State& st, const Element& e, const std::string& name) {
  if (!e) return {};
  return st.platform.axAttribute(e, name);
}

std::optional<std::string> str(State& st, const Element& e, const std::string& name) {
  AxValue v = attr(st, e, name);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<AxNumber>(&v)) return number_text(n->value);
  return std::nullopt;
}

std::optional<bool> boolAttr(State& st, const Element& e, const std::string& name) {
  AxValue v = attr(st, e, name);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

Element element(const AxValue& v) {
  if (auto* e = std::get_if<Element>(&v)) return *e;
  return nullptr;
}

std::vector<Element> elements(const AxValue& v) {
  std::vector<Element> out;
  if (auto* a = std::get_if<AxArray>(&v))
    for (auto& e : a->items)
      if (e) out.push_back(e);
  return out;
}

std::vector<Element> children(State& st, const Element& e) { return elements(attr(st, e, "AXChildren")); }

std::optional<Rect> box(State& st, const Element& e) {
  AxValue pos = attr(st, e, "AXPosition");
  AxValue size = attr(st, e, "AXSize");
  auto* p = std::get_if<Point>(&pos);
  auto* s = std::get_if<Size>(&size);
  if (!p || !s) return std::nullopt;
  return Rect{p->x, p->y, s->w, s->h};
}

std::string simplifiedRole(const std::optional<std::string>& axRole, const std::optional<std::string>& subrole) {
  static const std::map<std::string, std::string> table = {
      {"AXButton", "button"},       {"AXMenuButton", "button"},    {"AXDisclosureTriangle", "button"},
      {"AXPopUpButton", "combobox"}, {"AXComboBox", "combobox"},   {"AXTextField", "edit"},
      {"AXTextArea", "edit"},       {"AXLink", "hyperlink"},       {"AXMenuItem", "menuitem"},
      {"AXMenuBarItem", "menuitem"}, {"AXCheckBox", "checkbox"},   {"AXCell", "dataitem"},
      {"AXSlider", "slider"},       {"AXIncrementor", "spinner"},  {"AXWebArea", "document"},
      {"AXStaticText", "text"},     {"AXImage", "image"},          {"AXScrollArea", "pane"},
      {"AXSplitGroup", "pane"},     {"AXOutline", "tree"},         {"AXTabGroup", "tab"}};
  if (!axRole) return "";
  const std::string& r = *axRole;
  std::string sub = subrole.value_or("");
  if (r == "AXRadioButton") return sub == "AXTabButton" ? "tabitem" : "radiobutton";
  if (r == "AXRow") return sub == "AXOutlineRow" ? "treeitem" : "listitem";
  if (auto it = table.find(r); it != table.end()) return it->second;
  std::string rest = r.rfind("AX", 0) == 0 ? r.substr(2) : r;
  for (auto& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rest;
}

std::string role(State& st, const Element& e) {
  AxValue r = attr(st, e, "AXRole");
  auto* s = std::get_if<std::string>(&r);
  if (!s) return "";
  AxValue sub = attr(st, e, "AXSubrole");
  auto* ss = std::get_if<std::string>(&sub);
  return simplifiedRole(*s, ss ? std::optional<std::string>(*ss) : std::nullopt);
}

bool editable(const std::string& r) { return r == "edit" || r == "document" || r == "combobox"; }

bool secret(State& st, const Element& e) {
  AxValue sub = attr(st, e, "AXSubrole");
  auto* s = std::get_if<std::string>(&sub);
  return s && *s == "AXSecureTextField";
}

std::string name(State& st, const Element& e, const std::string& r) {
  if (r == "text") return clean(str(st, e, "AXValue"), 80);
  for (const char* key : {"AXTitle", "AXDescription"}) {
    std::string v = clean(str(st, e, key), 80);
    if (!v.empty()) return v;
  }
  if (editable(r)) {
    std::string v = clean(str(st, e, "AXPlaceholderValue"), 80);
    if (!v.empty()) return v;
  }
  if (r == "listitem" || r == "treeitem" || r == "dataitem") {
    std::deque<Element> queue;
    for (auto& c : children(st, e)) queue.push_back(c);
    for (int taken = 0; taken < 40 && !queue.empty(); ++taken) {
      Element c = queue.front();
      queue.pop_front();
      AxValue cr = attr(st, c, "AXRole");
      auto* crs = std::get_if<std::string>(&cr);
      if (crs && *crs == "AXStaticText") {
        std::string v = clean(str(st, c, "AXValue"), 80);
        if (!v.empty()) return v;
      }
      for (auto& g : children(st, c)) queue.push_back(g);
    }
  }
  return clean(str(st, e, "AXHelp"), 80);
}

Element clickTarget(State& st, const Element& e) {
  std::string r = role(st, e);
  if (r != "text" && r != "image") return e;
  Element parent = element(attr(st, e, "AXParent"));
  if (parent && clickable.count(role(st, parent))) return parent;
  return e;
}

Json describe(State& st, const Element& e) {
  auto b = box(st, e);
  if (!b) return nullptr;
  std::string r = role(st, e);
  Json rec = Json::object();
  rec["role"] = r;
  rec["name"] = name(st, e, r);
  Json frame = rect(*b);
  for (auto& [k, v] : frame.items()) rec[k] = v;
  rec["text"] = editable(r);
  if (auto en = boolAttr(st, e, "AXEnabled"); en && !*en) rec["disabled"] = true;
  if (secret(st, e)) {
    rec["secret"] = true;
  } else if (r == "edit" || r == "document" || r == "combobox" || r == "slider" || r == "spinner") {
    if (auto v = str(st, e, "AXValue")) rec["value"] = clean(v, 60);
  }
  if (r == "checkbox" || r == "radiobutton" || r == "tabitem") {
    AxValue v = attr(st, e, "AXValue");
    if (auto* n = std::get_if<AxNumber>(&v)) rec["checked"] = std::trunc(n->value) == 1;
  }
  if (auto ex = boolAttr(st, e, "AXExpanded")) rec["expanded"] = *ex;
  return rec;
}

Element elementAt(State& st, Point p) {
  return st.platform.axElementAtPosition(static_cast<float>(p.x), static_cast<float>(p.y));
}

ReadBudget::ReadBudget(State& st, double seconds)
    : st_(st), deadline_s_(kovtan::clock().monotonic_s() + seconds) {
  st_.platform.setReadDeadline(deadline_s_);
}

ReadBudget::~ReadBudget() { st_.platform.setReadDeadline(std::nullopt); }

bool ReadBudget::spent() const { return kovtan::clock().monotonic_s() > deadline_s_ || stopping(st_); }

namespace {

// How long the window's title may still take once the walk has used up its time.
constexpr double kTitleAllowance_s = 0.25;

}  // namespace

Json look(State& st, uint32_t id, long long n, const LookLimits& limits) {
  auto info = windowInfo(st, id);
  if (!info || !info->bounds) throw Fail(kWindowClosed);
  Rect wb = *info->bounds;
  int32_t pid = ownerPid(*info);
  if (pid == st.ownPid) throw Fail(kSelfDrive);
  if (!st.platform.accessibilityTrusted()) throw Fail(kNeedsAccessRead);
  if (n < 0) n = 0;
  st.refs.clear();
  // The time limit holds inside every read, not only between elements: a read that meets it comes back
  // missing or cut short, so whatever was read across it is dropped and the walk ends there.
  ReadBudget bounded(st, limits.time_limit_s);
  auto overTime = [&] { return bounded.spent(); };
  auto answer = [&](Json list, bool more, const Element& win) {
    std::optional<std::string> t = win ? str(st, win, "AXTitle") : std::nullopt;
    if (!t) t = info->name;
    std::string title = clean(t, 200);
    Json out = Json::object();
    out["elements"] = std::move(list);
    out["more"] = more;
    out["title"] = title.empty() ? info->ownerName.value_or("") : title;
    return out;
  };
  Element win = axWindow(st, id, pid);
  if (!win) {
    if (!overTime()) throw Fail(kUnreadable);
    return answer(Json::array(), true, nullptr);
  }

  Json list = Json::array();
  bool more = false;
  int budget = limits.budget;
  std::vector<Element> stack{win};
  while (!stack.empty()) {
    Element e = stack.back();
    stack.pop_back();
    if (budget <= 0) {
      more = true;
      break;
    }
    --budget;
    if (overTime()) {
      more = true;
      break;
    }
    auto kids = children(st, e);
    std::string r = role(st, e);
    if (overTime()) {  // the children may be cut short, the role missing
      more = true;
      break;
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    if (!actionable.count(r)) continue;
    auto b = box(st, e);
    if (overTime()) {
      more = true;
      break;
    }
    if (!b || b->w < 2 || b->h < 2 || !b->intersects(wb)) continue;
    if (static_cast<long long>(list.size()) >= n) {
      more = true;
      break;
    }
    Json rec = describe(st, e);
    if (overTime()) {  // a record read across the limit may lack its name or states
      more = true;
      break;
    }
    if (rec.is_null()) continue;
    if (rec["name"].get<std::string>().empty() && !editable(r)) continue;
    st.refs.push_back(e);
    rec["i"] = static_cast<long long>(st.refs.size());
    list.push_back(std::move(rec));
  }

  st.platform.setReadDeadline(std::max(bounded.deadline_s(), kovtan::clock().monotonic_s() + kTitleAllowance_s));
  return answer(std::move(list), more, win);
}

Element refAt(State& st, long long i) {
  if (i <= 0 || i > static_cast<long long>(st.refs.size())) return nullptr;
  return st.refs[static_cast<std::size_t>(i - 1)];
}

Json whereCmd(State& st, long long i) {
  Element e = refAt(st, i);
  if (!e) return nullptr;
  ReadBudget bounded(st, kReadTimeLimit_s);
  return describe(st, e);
}

Json atCmd(State& st, double x, double y) {
  Point p{x, y};
  if (auto owner = windowOwnerAt(st, p); owner && *owner == st.ownPid) throw Fail(kSelfDrive);
  ReadBudget bounded(st, kReadTimeLimit_s);
  Element e = elementAt(st, p);
  if (!e) return nullptr;
  return describe(st, e);
}

bool revealCmd(State& st, long long i) {
  Element e = refAt(st, i);
  if (!e) return false;
  {
    ReadBudget bounded(st, kReadTimeLimit_s);
    st.platform.axPerformAction(e, "AXScrollToVisible");
  }
  pauseMs(st, 200);
  return true;
}

bool focusElCmd(State& st, long long i) {
  Element e = refAt(st, i);
  if (!e) return false;
  ReadBudget bounded(st, kReadTimeLimit_s);
  return st.platform.axSetAttribute(e, "AXFocused", true);
}

}  // namespace kovtan::mac_helper
