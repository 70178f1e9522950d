#include "mac_helper/windows.h"

#include <cmath>
#include <set>

#include "mac_helper/accessibility.h"
#include "mac_helper/text_clean.h"

namespace kovtan::mac_helper {
namespace {

const char* const kNeedsAccessUse =
    "Kovtan needs Accessibility access to use apps. Ask the user to allow Kovtan in System Settings > Privacy & "
    "Security > Accessibility, then try again.";

Point centre(const Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2}; }

}  // namespace

std::vector<WindowInfo> windowList(State& st, uint32_t options) { return st.platform.windowList(options); }

std::optional<WindowInfo> windowInfo(State& st, uint32_t id) {
  for (auto& w : st.platform.windowList(kListIncludingWindow, id))
    if (number(w) == id) return w;
  return std::nullopt;
}

std::optional<Rect> windowBounds(State& st, uint32_t id) {
  auto w = windowInfo(st, id);
  if (!w) return std::nullopt;
  return w->bounds;
}

uint32_t number(const WindowInfo& w) { return w.number.value_or(0); }
int32_t ownerPid(const WindowInfo& w) { return w.ownerPid.value_or(0); }
long long layer(const WindowInfo& w) { return w.layer.value_or(-1); }

uint32_t frontWindow(State& st) {
  for (auto& w : windowList(st, kListOnScreenOnly | kListExcludeDesktop)) {
    if (!w.layer || *w.layer != 0) continue;
    if (!w.bounds || w.bounds->w <= 1 || w.bounds->h <= 1) continue;
    if (w.alpha && *w.alpha <= 0) continue;
    return number(w);
  }
  return 0;
}

Rect displayBounds(State& st, Point p) {
  auto found = st.platform.displaysWithPoint(p);
  if (found.empty()) return st.platform.mainDisplayBounds();
  return found.front();
}

Rect usableBounds(State& st, Point p) {
  auto screens = st.platform.screens();
  if (screens.empty()) return displayBounds(st, p);
  double H = screens.front().frame.h;
  auto conv = [H](const Rect& r) { return Rect{r.x, H - (r.y + r.h), r.w, r.h}; };
  for (auto& s : screens)
    if (conv(s.frame).contains(p)) return conv(s.visibleFrame);
  return conv(screens.front().visibleFrame);
}

Json rect(const Rect& r) {
  Json j = Json::object();
  j["l"] = trunc_ll(r.x);
  j["t"] = trunc_ll(r.y);
  j["w"] = trunc_ll(r.w);
  j["h"] = trunc_ll(r.h);
  return j;
}

Json listWindows(State& st) {
  uint32_t front = frontWindow(st);
  std::set<uint32_t> onscreen;
  for (auto& w : windowList(st, kListOnScreenOnly | kListExcludeDesktop)) onscreen.insert(number(w));
  int32_t self = st.platform.processId();
  Json out = Json::array();
  for (auto& w : windowList(st, kListExcludeDesktop)) {
    int32_t pid = ownerPid(w);
    if (!w.layer || *w.layer != 0) continue;
    if (pid == st.ownPid || pid == self) continue;
    if (!w.bounds || w.bounds->w < 80 || w.bounds->h < 60) continue;
    if (w.alpha && *w.alpha <= 0) continue;
    std::string process = w.ownerName.value_or("");
    std::string title = clean(w.name, 120);
    bool on = onscreen.count(number(w)) > 0;
    if (title.empty() && !on) continue;
    Json rec = rect(*w.bounds);
    rec["hwnd"] = std::to_string(number(w));
    rec["title"] = title.empty() ? process : title;
    rec["process"] = process;
    rec["pid"] = pid;
    rec["minimized"] = !on;
    rec["front"] = number(w) == front;
    out.push_back(std::move(rec));
  }
  return out;
}

Json frameOf(State& st, uint32_t id) {
  auto w = windowInfo(st, id);
  if (!w || !w->bounds) throw Fail(kWindowClosed);
  Json rec = rect(*w->bounds);
  rec["monitor"] = rect(displayBounds(st, centre(*w->bounds)));
  rec["front"] = id == frontWindow(st);
  rec["minimized"] = !(w->isOnscreen && *w->isOnscreen);
  rec["pid"] = ownerPid(*w);
  return rec;
}

Json focus(State& st, uint32_t id, bool maximize) {
  auto w = windowInfo(st, id);
  if (!w) throw Fail(kWindowClosed);
  int32_t pid = ownerPid(*w);
  if (pid == st.ownPid) throw Fail(kSelfDrive);
  if (!st.platform.accessibilityTrusted()) throw Fail(kNeedsAccessUse);
  Platform& p = st.platform;
  Element app = p.axApplication(pid);
  if (Element win = axWindow(st, id, pid)) {
    if (boolAttr(st, win, "AXMinimized").value_or(false)) {
      p.axSetAttribute(win, "AXMinimized", false);
      sleepMs(300);
    }
    p.axSetAttribute(win, "AXMain", true);
    p.axPerformAction(win, "AXRaise");
    if (maximize) {
      if (auto b = windowBounds(st, id)) {
        Rect u = usableBounds(st, centre(*b));
        p.axSetAttribute(win, "AXPosition", Point{u.x, u.y});
        p.axSetAttribute(win, "AXSize", Size{u.w, u.h});
      }
    }
  }
  if (app) p.axSetAttribute(app, "AXFrontmost", true);
  p.activateApplication(pid);
  sleepMs(250);
  return frameOf(st, id);
}

Element axWindow(State& st, uint32_t id, int32_t pid) {
  Platform& p = st.platform;
  Element app = p.axApplication(pid);
  if (!app) return nullptr;
  std::vector<Element> wins = elements(attr(st, app, "AXWindows"));
  for (auto& e : wins)
    if (auto n = p.axWindowNumber(e); n && *n == id) return e;
  if (auto b = windowBounds(st, id)) {
    for (auto& e : wins) {
      auto eb = box(st, e);
      if (eb && std::abs(eb->x - b->x) < 2 && std::abs(eb->y - b->y) < 2 && std::abs(eb->w - b->w) < 2) return e;
    }
  }
  return nullptr;
}

std::optional<int32_t> windowOwnerAt(State& st, Point p) {
  for (auto& w : windowList(st, kListOnScreenOnly | kListExcludeDesktop))
    if (w.bounds && w.bounds->contains(p)) return ownerPid(w);
  return std::nullopt;
}

}  // namespace kovtan::mac_helper
