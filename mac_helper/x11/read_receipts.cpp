#include "mac_helper/x11/read_receipts.h"

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>

#include "common/clock.h"

namespace kovtan::mac_helper::x11 {
namespace {

// Pings in flight per window beyond which the oldest are forgotten (their answers then count for nothing).
constexpr std::size_t kMaxAsked = 8;

}  // namespace

ReadReceipts::ReadReceipts(Display* dpy, Options options)
    : dpy_(dpy),
      options_(options),
      // Tokens only need to differ from what another program's pings carry; 32 bits travel.
      nextToken_((static_cast<unsigned long>(::getpid()) << 12) & 0xffffffffUL) {
  wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  netWmPing_ = XInternAtom(dpy_, "_NET_WM_PING", False);
}

bool ReadReceipts::exists(unsigned long window) {
  XWindowAttributes a;
  return window && XGetWindowAttributes(dpy_, window, &a);
}

bool ReadReceipts::protocolsHavePing(unsigned long window) {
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
unsigned long ReadReceipts::pingTarget(unsigned long window) {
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

ReadReceipts::Receiver& ReadReceipts::receiver(unsigned long window) {
  Receiver& r = receivers_[window];
  if (!r.resolved) {
    r.pingWindow = pingTarget(window);
    r.resolved = true;
  }
  return r;
}

bool ReadReceipts::canAnswer(unsigned long window) { return window && receiver(window).pingWindow && exists(window); }

void ReadReceipts::ping(Receiver& r) {
  if (!listening_) {
    // Answers go to the root window, where only clients that listen for its structure events see them.
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    listening_ = true;
  }
  nextToken_ = (nextToken_ + 1) & 0xffffffffUL;
  r.asked[nextToken_] = r.latest;
  while (r.asked.size() > kMaxAsked) r.asked.erase(r.asked.begin());
  r.askedAt_s = kovtan::clock().monotonic_s();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = r.pingWindow;
  ev.xclient.message_type = wmProtocols_;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(netWmPing_);
  ev.xclient.data.l[1] = static_cast<long>(nextToken_);
  ev.xclient.data.l[2] = static_cast<long>(r.pingWindow);
  XSendEvent(dpy_, r.pingWindow, False, NoEventMask, &ev);
  XFlush(dpy_);
}

uint64_t ReadReceipts::sent(unsigned long window) {
  if (!window) return 0;
  pump();
  Receiver& r = receiver(window);
  r.latest = ++marks_;
  // One ping at a time: the next goes out when this one is answered (or has waited too long), covering
  // everything sent meanwhile.
  if (r.pingWindow && (r.asked.empty() || kovtan::clock().monotonic_s() - r.askedAt_s >= options_.reask_s)) ping(r);
  return r.latest;
}

bool ReadReceipts::read(unsigned long window, uint64_t mark) {
  if (!window || !mark) return true;
  auto it = receivers_.find(window);
  if (it != receivers_.end() && it->second.confirmed >= mark) return true;
  return !exists(window);
}

void ReadReceipts::take(XEvent& ev) {
  if (ev.type == MappingNotify) {
    XRefreshKeyboardMapping(&ev.xmapping);
    ++mappingChanges_;
    return;
  }
  if (ev.type == DestroyNotify) {
    ++news_;
    return;
  }
  if (ev.type != ClientMessage || ev.xclient.message_type != wmProtocols_ || ev.xclient.format != 32 ||
      static_cast<unsigned long>(ev.xclient.data.l[0]) != netWmPing_)
    return;
  auto token = static_cast<unsigned long>(ev.xclient.data.l[1]) & 0xffffffffUL;
  auto from = static_cast<unsigned long>(ev.xclient.data.l[2]);
  for (auto& entry : receivers_) {
    Receiver& r = entry.second;
    auto asked = r.asked.find(token);
    if (r.pingWindow != from || asked == r.asked.end()) continue;
    r.confirmed = std::max(r.confirmed, asked->second);
    ++news_;
    r.asked.erase(r.asked.begin(), std::next(asked));
    // What was sent after that ping still needs one.
    if (r.asked.empty() && r.latest > r.confirmed) ping(r);
  }
}

void ReadReceipts::pump() {
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    take(ev);
  }
}

void ReadReceipts::waitForNews(double until_s, const std::function<bool()>& stop) {
  const uint64_t seen = news_;
  const double end = std::min(until_s, kovtan::clock().monotonic_s() + options_.settle_s);
  while (news_ == seen && kovtan::clock().monotonic_s() < end && !(stop && stop())) wait(end);
}

void ReadReceipts::wait(double until_s) {
  double wait = std::min(options_.poll_s, std::max(0.0, until_s - kovtan::clock().monotonic_s()));
  XFlush(dpy_);
  if (XPending(dpy_) == 0 && wait > 0) {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000)));
  }
  pump();
  double now = kovtan::clock().monotonic_s();
  for (auto& entry : receivers_) {
    Receiver& r = entry.second;
    if (r.pingWindow && r.latest > r.confirmed && now - r.askedAt_s >= options_.reask_s) ping(r);
  }
}

}  // namespace kovtan::mac_helper::x11
