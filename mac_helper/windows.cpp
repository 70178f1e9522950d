#include "mac_helper/windows.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "mac_helper/accessibility.h"
#include "mac_helper/text_clean.h"

namespace kovtan::mac_helper {
namespace {

// How long `focus` waits for the window to come to the front before it reads the frame.
constexpr uint32_t kFocusSettle_ms = 250;

const char* const kNeedsAccessUse =
    "Kovtan needs Accessibility access to use apps. Ask the user to allow Kovtan in System Settings > Privacy & "
    "Security > Accessibility, then try again.";

Point centre(const Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2}; }

// A screen rectangle (origin at the bottom-left of the primary screen, y up) in the global display space,
// given the height H of the primary screen's frame.
Rect globalRect(const Rect& r, double H) { return Rect{r.x, H - (r.y + r.h), r.w, r.h}; }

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
  for (auto& s : screens)
    if (globalRect(s.frame, H).contains(p)) return globalRect(s.visibleFrame, H);
  return globalRect(screens.front().visibleFrame, H);
}

Point landingPoint(State& st, Point p) {
  std::vector<Rect> frames;
  auto screens = st.platform.screens();
  if (screens.empty()) frames.push_back(st.platform.mainDisplayBounds());
  for (auto& s : screens) frames.push_back(globalRect(s.frame, screens.front().frame.h));
  // Nearest by the larger of the two distances along the axes, then by their sum; in long double, so that
  // a point 1e19 away from two screens still tells which is nearer.
  std::optional<Point> best;
  std::pair<long double, long double> bestDistance;
  for (const Rect& r : frames) {
    if (r.w < 1 || r.h < 1) continue;
    if (r.contains(p)) return p;
    Point q{std::clamp(p.x, r.x, r.x + r.w - 1), std::clamp(p.y, r.y, r.y + r.h - 1)};
    long double dx = std::fabs(static_cast<long double>(p.x) - q.x), dy = std::fabs(static_cast<long double>(p.y) - q.y);
    std::pair<long double, long double> d{std::max(dx, dy), dx + dy};
    if (!best || d < bestDistance) {
      best = q;
      bestDistance = d;
    }
  }
  return best.value_or(p);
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
  {
    // The application may not answer: its reads end half a second early, so that the final wait and the
    // frame still come within the same limit.
    ReadBudget bounded(st, kReadTimeLimit_s - 0.5);
    Element app = p.axApplication(pid);
    if (Element win = axWindow(st, id, pid)) {
      if (boolAttr(st, win, "AXMinimized").value_or(false)) {
        p.axSetAttribute(win, "AXMinimized", false);
        pauseMs(st, 300);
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
  }
  p.activateApplication(pid);
  pauseMs(st, kFocusSettle_ms);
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
