#include "mac_helper/x11/keycode_pool.h"

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/clock.h"

namespace kovtan::mac_helper::x11 {
namespace {

double now_s() { return kovtan::clock().monotonic_s(); }

// The keysyms of one keycode (its first `per` levels).
std::vector<KeySym> keysymsOf(Display* dpy, unsigned keycode) {
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(keycode), 1, &per);
  std::vector<KeySym> out;
  if (map) {
    out.assign(map, map + std::max(per, 0));
    XFree(map);
  }
  return out;
}

}  // namespace

KeycodePool::KeycodePool(Display* dpy, Options options)
    : dpy_(dpy),
      options_(options),
      // Tokens only need to differ from anything else a window may answer; 32 bits travel.
      nextToken_((static_cast<unsigned long>(::getpid()) << 12) & 0xffffffffUL) {
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(dpy_, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  if (map) {
    // The highest free keycodes first: low ones (8 above all) are treated specially by some keymaps.
    for (int kc = hi; kc >= lo; --kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(kc - lo) * per + i] == NoSymbol;
      if (empty) slots_.push_back(Slot{static_cast<unsigned>(kc)});
    }
    XFree(map);
  }
  wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  netWmPing_ = XInternAtom(dpy_, "_NET_WM_PING", False);
}

KeycodePool::~KeycodePool() { giveBack(); }

bool KeycodePool::borrowed(unsigned keycode) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.keycode == keycode; });
}

double KeycodePool::idleLimit(const Slot& s) {
  return receivers_[s.window].pingWindow ? options_.answer_wait_s : options_.grace_s;
}

bool KeycodePool::isFree(const Slot& s, double now) {
  if (s.held) return false;
  if (!s.keysym || !s.window) return true;
  return receivers_[s.window].confirmed >= s.seq || now - s.usedAt_s >= idleLimit(s);
}

std::optional<std::size_t> KeycodePool::pickFree() {
  double now = now_s();
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (!isFree(s, now)) continue;
    // A keycode that carries nothing first, then the one left alone longest.
    if (!s.keysym) return i;
    if (!best || s.usedAt_s < slots_[*best].usedAt_s) best = i;
  }
  return best;
}

bool KeycodePool::mappedTo(unsigned keycode, unsigned long keysym) {
  auto syms = keysymsOf(dpy_, keycode);
  return !syms.empty() && syms[0] == keysym;
}

bool KeycodePool::stillEmpty(unsigned keycode) {
  auto syms = keysymsOf(dpy_, keycode);
  return std::all_of(syms.begin(), syms.end(), [](KeySym k) { return k == NoSymbol; });
}

unsigned KeycodePool::acquire(unsigned long keysym, const std::function<bool()>& interrupted) {
  pump();
  if (auto it = bySym_.find(keysym); it != bySym_.end()) {
    slots_[it->second].held = true;
    return slots_[it->second].keycode;
  }
  for (;;) {
    if (slots_.empty()) return 0;
    if (auto i = pickFree()) {
      Slot& s = slots_[*i];
      if (!s.keysym && !stillEmpty(s.keycode)) {
        // Another program has put a symbol on it since we started: it is not ours to borrow.
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(*i));
        bySym_.clear();
        for (std::size_t j = 0; j < slots_.size(); ++j)
          if (slots_[j].keysym) bySym_[slots_[j].keysym] = j;
        continue;
      }
      if (s.keysym) bySym_.erase(s.keysym);
      KeySym syms[2] = {keysym, keysym};
      XChangeKeyboardMapping(dpy_, static_cast<int>(s.keycode), 2, syms, 1);
      s.keysym = keysym;
      s.held = true;
      bySym_[keysym] = *i;
      return s.keycode;
    }
    if (interrupted && interrupted()) return 0;
    // Every keycode carries a character of the one being typed (a long cluster of marks): none can free.
    if (std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.held; })) return 0;
    pingWaiting();
    waitForEvents();
  }
}

void KeycodePool::used(unsigned keycode, unsigned long window) {
  for (Slot& s : slots_) {
    if (s.keycode != keycode) continue;
    s.held = false;
    s.seq = ++seq_;
    s.usedAt_s = now_s();
    s.window = window;
    // Asking early means the answer is usually in by the time the keycode is wanted again.
    if (window) ping(window);
    return;
  }
}

bool KeycodePool::protocolsHavePing(unsigned long window) {
  Atom* protocols = nullptr;
  int n = 0;
  bool has = false;
  if (XGetWMProtocols(dpy_, window, &protocols, &n) && protocols) {
    for (int i = 0; i < n; ++i) has = has || protocols[i] == netWmPing_;
    XFree(protocols);
  }
  return has;
}

// The window itself or the nearest ancestor that offers to answer pings; 0 when none does.
unsigned long KeycodePool::pingTarget(unsigned long window) {
  Window w = window;
  for (int depth = 0; depth < 64 && w; ++depth) {
    if (protocolsHavePing(w)) return w;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    if (w == root) return 0;
    w = parent;
  }
  return 0;
}

void KeycodePool::ping(unsigned long window) {
  Receiver& r = receivers_[window];
  if (!r.resolved) {
    r.pingWindow = pingTarget(window);
    r.resolved = true;
  }
  if (!r.pingWindow || r.confirmed >= seq_) return;
  // One ping in flight per window; one that has gone unanswered past the grace period is sent again.
  if (r.pingSeq && now_s() - r.pingSentAt_s < options_.grace_s) return;
  listen(true);
  r.pingSeq = seq_;
  r.pingToken = nextToken_ = (nextToken_ + 1) & 0xffffffffUL;
  r.pingSentAt_s = now_s();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = r.pingWindow;
  ev.xclient.message_type = wmProtocols_;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(netWmPing_);
  ev.xclient.data.l[1] = static_cast<long>(r.pingToken);
  ev.xclient.data.l[2] = static_cast<long>(r.pingWindow);
  XSendEvent(dpy_, r.pingWindow, False, NoEventMask, &ev);
  XFlush(dpy_);
}

void KeycodePool::pingWaiting() {
  double now = now_s();
  for (const Slot& s : slots_)
    if (!s.held && s.keysym && s.window && !isFree(s, now)) ping(s.window);
}

// Answers come back to the root window, where only clients that listen for its structure events get them.
void KeycodePool::listen(bool on) {
  if (on == listening_) return;
  XSelectInput(dpy_, DefaultRootWindow(dpy_), on ? SubstructureNotifyMask : NoEventMask);
  listening_ = on;
}

void KeycodePool::take(const XEvent& ev) {
  if (ev.type == MappingNotify) {
    XMappingEvent m = ev.xmapping;
    XRefreshKeyboardMapping(&m);
    return;
  }
  if (ev.type != ClientMessage || ev.xclient.message_type != wmProtocols_ || ev.xclient.format != 32 ||
      static_cast<unsigned long>(ev.xclient.data.l[0]) != netWmPing_)
    return;
  auto token = static_cast<unsigned long>(ev.xclient.data.l[1]) & 0xffffffffUL;
  auto from = static_cast<unsigned long>(ev.xclient.data.l[2]);
  for (auto& [window, r] : receivers_) {
    if (!r.pingSeq || r.pingWindow != from || r.pingToken != token) continue;
    r.confirmed = std::max(r.confirmed, r.pingSeq);
    r.pingSeq = 0;
  }
}

void KeycodePool::pump() {
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    take(ev);
  }
  bool waiting = std::any_of(receivers_.begin(), receivers_.end(), [](const auto& r) { return r.second.pingSeq; });
  if (!waiting) listen(false);
  // Windows no keycode points at any more are forgotten (their numbers may come back for new windows).
  if (receivers_.size() > 64) {
    std::erase_if(receivers_, [&](const auto& r) {
      return std::none_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.window == r.first; });
    });
  }
}

void KeycodePool::waitForEvents() {
  double now = now_s(), wait = options_.poll_s;
  for (const Slot& s : slots_)
    if (!s.held && s.keysym && s.window) wait = std::min(wait, std::max(0.0, s.usedAt_s + idleLimit(s) - now));
  XFlush(dpy_);
  if (XPending(dpy_) == 0) {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000)));
  }
  pump();
}

void KeycodePool::giveBack() {
  // A keycode still held was being typed on when typing stopped: count it as used now.
  for (Slot& s : slots_)
    if (s.held) used(s.keycode, s.window);
  for (;;) {
    pump();
    double now = now_s();
    bool waiting = false;
    for (Slot& s : slots_) {
      if (!s.keysym) continue;
      if (!isFree(s, now)) {
        waiting = true;
        continue;
      }
      // Only what is still ours: another program may have re-mapped it meanwhile.
      if (mappedTo(s.keycode, s.keysym)) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(dpy_, static_cast<int>(s.keycode), 1, &none, 1);
      }
      s = Slot{s.keycode};
    }
    if (!waiting) break;
    pingWaiting();
    waitForEvents();
  }
  bySym_.clear();
  listen(false);
  XSync(dpy_, False);
}

}  // namespace kovtan::mac_helper::x11
