#include "mac_helper/x11/x11_platform.h"

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <unicode/unistr.h>

#include "common/clock.h"
#include "mac_helper/x11/atspi.h"
#include "mac_helper/x11/held_input.h"
#include "mac_helper/x11/helper_presence.h"
#include "mac_helper/x11/keycode_pool.h"
#include "mac_helper/x11/read_receipts.h"
#include "mac_helper/x11/server_grab.h"

namespace kovtan::mac_helper::x11 {
namespace {

// A vanished window must read as missing, never end the process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::string valid_utf8(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUTF8String(out);
  return out;
}

// The X keysym of a macOS key code (ANSI layout), 0 when the key has none here.
unsigned long keysymOfMac(uint16_t code) {
  static const unsigned long table[128] = {
      XK_a, XK_s, XK_d, XK_f, XK_h, XK_g, XK_z, XK_x, XK_c, XK_v, XK_section, XK_b, XK_q, XK_w, XK_e, XK_r,
      XK_y, XK_t, XK_1, XK_2, XK_3, XK_4, XK_6, XK_5, XK_equal, XK_9, XK_7, XK_minus, XK_8, XK_0,
      XK_bracketright, XK_o, XK_u, XK_bracketleft, XK_i, XK_p, XK_Return, XK_l, XK_j, XK_apostrophe, XK_k,
      XK_semicolon, XK_backslash, XK_comma, XK_slash, XK_n, XK_m, XK_period, XK_Tab, XK_space, XK_grave,
      XK_BackSpace, 0, XK_Escape, 0, XK_Super_L, XK_Shift_L, XK_Caps_Lock, XK_Alt_L, XK_Control_L, 0, 0, 0, 0,
      0, XK_KP_Decimal, 0, XK_KP_Multiply, 0, XK_KP_Add, 0, 0, 0, 0, 0, XK_KP_Divide, XK_KP_Enter, 0,
      XK_KP_Subtract, 0, 0, XK_KP_Equal, XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5, XK_KP_6, XK_KP_7,
      0, XK_KP_8, XK_KP_9, 0, 0, 0, XK_F5, XK_F6, XK_F7, XK_F3, XK_F8, XK_F9, 0, XK_F11, 0, 0, 0, 0, 0, XK_F10,
      0, XK_F12, 0, 0, XK_Help, XK_Home, XK_Prior, XK_Delete, XK_F4, XK_End, XK_F2, XK_Next, XK_F1, XK_Left,
      XK_Right, XK_Down, XK_Up, 0};
  return code < 128 ? table[code] : 0;
}

// A wheel: clicks per batch, the longest it runs, and the pause between batches for a window that cannot
// say it has read them.
constexpr long long kWheelBatch = 100;
constexpr double kWheelTime_s = 2.0;
constexpr double kWheelPause_s = 0.1;

struct ModifierKey {
  uint64_t flag;
  unsigned long keysym;
  unsigned mask;
};
const ModifierKey kModifiers[] = {{0x20000, XK_Shift_L, ShiftMask},
                                  {0x40000, XK_Control_L, ControlMask},
                                  {0x80000, XK_Alt_L, Mod1Mask},
                                  {0x100000, XK_Super_L, Mod4Mask}};

// A coordinate as the protocol carries it (16 bits, signed): out-of-range values are clamped, never wrapped.
int protocolCoord(double v) {
  if (!(v > -32768.0)) return -32768;
  if (v > 32767.0) return 32767;
  return static_cast<int>(v);
}

unsigned protocolSize(double v) {
  if (!(v > 1.0)) return 1;
  if (v > 65535.0) return 65535;
  return static_cast<unsigned>(v);
}

unsigned long keysymOfCodePoint(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == 0x08) return XK_BackSpace;
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000UL | cp;
}

}  // namespace

X11Platform::X11Platform(std::function<bool()> interrupted) : interrupted_(std::move(interrupted)) {
  // The Accessibility reader's thread makes X requests too (window frames); the display is shared.
  XInitThreads();
  XSetErrorHandler(ignore_x_error);
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  int ev, err, major, minor;
  if (!XTestQueryExtension(dpy_, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    return;
  }
  {
    // What ended helpers left down goes up, and this helper takes its presence, as one step for all.
    ServerGrab grab(dpy_);
    HeldInput::releaseWhatEndedHelpersHeld(dpy_);
    presence_ = std::make_unique<HelperPresence>(
        dpy_, [this](unsigned long id) { return KeycodePool::recordNames(dpy_, id); });
  }
  held_ = std::make_unique<HeldInput>(dpy_, presence_->number());
  receipts_ = std::make_unique<ReadReceipts>(dpy_);
  pool_ = std::make_unique<KeycodePool>(dpy_, *receipts_, *presence_);
  pool_->takeOverLeftovers(kovtan::clock().monotonic_s() + kTakeOverWait_s);
  locks_ = lockModifierMask(dpy_);
  ax_ = Accessibility::open(*this);
}

X11Platform::~X11Platform() { close(0); }

void X11Platform::close(double giveBackWait_s) {
  if (closed_) return;
  closed_ = true;
  // What is still down is let go of first, before anything that may take time; the borrowed keycodes then
  // go back once their characters have been read.
  if (held_) held_->releaseAll();
  // A reader given up on at a stop may still be inside a call that uses the display: it is left running,
  // and the display open, for the end of the process, which follows.
  const bool stuck = ax_ && ax_->stuck();
  if (stuck)
    (void)ax_.release();
  else
    ax_.reset();
  if (!dpy_) return;
  pool_->giveBack(kovtan::clock().monotonic_s() + giveBackWait_s);
  pool_.reset();
  receipts_.reset();
  // The helper's presence ends last: until then no other helper takes over what it still names. (held_
  // stays, empty, for holdsInput.)
  presence_.reset();
  XSync(dpy_, False);
  if (!stuck) XCloseDisplay(dpy_);
}

// held_ is set before any other thread starts and never reset.
bool X11Platform::holdsInput() const { return held_ && held_->anyDown(); }

int32_t X11Platform::processId() { return static_cast<int32_t>(::getpid()); }
int32_t X11Platform::parentProcessId() { return static_cast<int32_t>(::getppid()); }

std::optional<int32_t> X11Platform::windowPid(unsigned long window) {
  Atom prop = XInternAtom(dpy_, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<int32_t> out;
  if (XGetWindowProperty(dpy_, window, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data && format == 32 && n == 1)
    out = static_cast<int32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return out;
}

namespace {

std::optional<std::string> windowName(Display* dpy, Window w) {
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, netName, 0, 65536, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data && type == utf8 && format == 8) {
    std::string s(reinterpret_cast<char*>(data), n);
    XFree(data);
    return valid_utf8(s);
  }
  if (data) XFree(data);
  XTextProperty tp{};
  if (!XGetWMName(dpy, w, &tp) || !tp.value) return std::nullopt;
  std::optional<std::string> out;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(dpy, &tp, &list, &count) >= Success && list && count > 0)
    out = valid_utf8(list[0]);
  if (list) XFreeStringList(list);
  XFree(tp.value);
  return out;
}

}  // namespace

std::vector<WindowInfo> X11Platform::windowList(uint32_t options, uint32_t window) {
  std::vector<WindowInfo> out;
  if (!dpy_) return out;
  Window root = DefaultRootWindow(dpy_), parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy_, root, &root, &parent, &kids, &n)) return out;
  std::vector<Window> order(kids, kids + n);
  if (kids) XFree(kids);
  std::reverse(order.begin(), order.end());  // the tree lists bottom to top
  for (Window w : order) {
    if ((options & kListIncludingWindow) && w != window) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a) || a.c_class == InputOnly) continue;
    bool viewable = a.map_state == IsViewable;
    if ((options & kListOnScreenOnly) && !viewable) continue;
    WindowInfo info;
    info.number = static_cast<uint32_t>(w);
    info.ownerPid = windowPid(w);
    info.layer = a.override_redirect ? 1 : 0;
    info.bounds = Rect{static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.width),
                       static_cast<double>(a.height)};
    info.name = windowName(dpy_, w);
    XClassHint hint{};
    if (XGetClassHint(dpy_, w, &hint)) {
      if (hint.res_class) info.ownerName = valid_utf8(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    info.isOnscreen = viewable;
    out.push_back(std::move(info));
  }
  return out;
}

Rect X11Platform::mainDisplayBounds() {
  if (!dpy_) return {};
  int s = DefaultScreen(dpy_);
  return Rect{0, 0, static_cast<double>(DisplayWidth(dpy_, s)), static_cast<double>(DisplayHeight(dpy_, s))};
}

std::vector<Rect> X11Platform::displaysWithPoint(Point p) {
  if (!dpy_) return {};
  Rect r = mainDisplayBounds();
  if (!r.contains(p)) return {};
  return {r};
}

std::vector<Screen> X11Platform::screens() {
  if (!dpy_) return {};
  Rect r = mainDisplayBounds();
  return {Screen{r, r}};
}

unsigned long X11Platform::topLevelOf(unsigned long window) {
  if (!dpy_ || !window) return 0;
  Window root = DefaultRootWindow(dpy_);
  Window w = window;
  for (int depth = 0; depth < 64; ++depth) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, w, &r, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    if (w == root) return 0;
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

bool X11Platform::raiseAndFocus(unsigned long window) {
  if (!dpy_) return false;
  XMapRaised(dpy_, window);
  XSync(dpy_, False);
  XSetInputFocus(dpy_, window, RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);
  return true;
}

bool X11Platform::moveResize(unsigned long window, std::optional<Point> pos, std::optional<Size> size) {
  if (!dpy_) return false;
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, window, &a)) return false;
  int x = pos ? protocolCoord(pos->x) : a.x, y = pos ? protocolCoord(pos->y) : a.y;
  unsigned w = size ? protocolSize(size->w) : static_cast<unsigned>(a.width);
  unsigned h = size ? protocolSize(size->h) : static_cast<unsigned>(a.height);
  XMoveResizeWindow(dpy_, window, x, y, w, h);
  XSync(dpy_, False);
  return true;
}

bool X11Platform::activateApplication(int32_t pid) {
  if (!dpy_) return false;
  for (auto& w : windowList(kListOnScreenOnly, 0))
    if (w.ownerPid && *w.ownerPid == pid && w.layer == 0) return raiseAndFocus(*w.number);
  return false;
}

std::optional<Point> X11Platform::pointer() {
  if (!dpy_) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

namespace {
unsigned pointerMask(Display* dpy) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask;
}
}  // namespace

bool X11Platform::leftButtonDown() { return dpy_ && (pointerMask(dpy_) & Button1Mask); }

bool X11Platform::keyDown(uint16_t macKeyCode) {
  if (!dpy_) return false;
  unsigned long sym = keysymOfMac(macKeyCode);
  if (!sym) return false;
  KeyCode kc = XKeysymToKeycode(dpy_, sym);
  if (!kc) return false;
  // The input observer reads every key once per poll: one keymap read serves the reads of the next 2 ms
  // instead of one server round trip per key.
  auto now = std::chrono::steady_clock::now();
  if (now - keymapAt_ > std::chrono::milliseconds(2)) {
    XQueryKeymap(dpy_, keymap_);
    keymapAt_ = now;
  }
  return (keymap_[kc / 8] >> (kc % 8)) & 1;
}

uint64_t X11Platform::modifierFlags() {
  if (!dpy_) return 0;
  unsigned mask = pointerMask(dpy_);
  uint64_t flags = 0;
  for (auto& m : kModifiers)
    if (mask & m.mask) flags |= m.flag;
  return flags;
}

std::optional<int32_t> X11Platform::keyboardTargetPid() {
  if (!dpy_) return std::nullopt;
  Window top = topLevelOf(keyReceiver());
  if (!top) return std::nullopt;
  return windowPid(top);
}

bool X11Platform::syncModifiers(uint64_t flags) {
  for (auto& m : kModifiers) {
    bool want = (flags & m.flag) != 0, have = (pressedFlags_ & m.flag) != 0;
    if (want == have) continue;
    KeyCode kc = XKeysymToKeycode(dpy_, m.keysym);
    if (!kc) return false;
    if (want)
      held_->pressKey(kc, true);
    else
      held_->releaseKey(kc);
    pressedFlags_ = want ? (pressedFlags_ | m.flag) : (pressedFlags_ & ~m.flag);
  }
  return true;
}

bool X11Platform::postMouse(int type, Point p, int64_t, uint64_t flags) {
  if (!dpy_ || !syncModifiers(flags)) return false;
  if (type == kMouseMoved || type == kLeftMouseDragged)
    XTestFakeMotionEvent(dpy_, -1, protocolCoord(p.x), protocolCoord(p.y), CurrentTime);
  else if (type == kLeftMouseDown)
    held_->pressButton(1);
  else if (type == kLeftMouseUp)
    held_->releaseButton(1);
  else
    return false;
  XSync(dpy_, False);
  return true;
}

bool X11Platform::postKey(uint16_t macKeyCode, bool down, bool flagsChanged, uint64_t flags) {
  if (!dpy_) return false;
  if (flagsChanged) {
    bool ok = syncModifiers(flags);
    XSync(dpy_, False);
    return ok;
  }
  unsigned long sym = keysymOfMac(macKeyCode);
  KeyCode kc = sym ? XKeysymToKeycode(dpy_, sym) : 0;
  if (!kc || !syncModifiers(flags)) return false;
  {
    LocksOff unlocked(dpy_, locks_);
    if (down)
      held_->pressKey(kc, true);
    else
      held_->releaseKey(kc);
  }
  XSync(dpy_, False);
  return true;
}

unsigned long X11Platform::keyReceiver() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  if (focus == None) return 0;
  if (focus != PointerRoot) return focus;
  // The keyboard follows the pointer: the top-level window under it, none over the bare root.
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
  return child;
}

// The keys held down now that change what a key types (Shift, Control, Alt and the like, not the locks):
// another program's, or the user's.
std::vector<unsigned> X11Platform::modifierKeysDown() {
  std::vector<unsigned> down;
  char keys[32] = {};
  XQueryKeymap(dpy_, keys);
  XModifierKeymap* mods = XGetModifierMapping(dpy_);
  if (!mods) return down;
  for (int row = 0; row < 8; ++row) {
    if (row == LockMapIndex) continue;
    for (int i = 0; i < mods->max_keypermod; ++i) {
      KeyCode kc = mods->modifiermap[row * mods->max_keypermod + i];
      if (!kc || !((keys[kc / 8] >> (kc % 8)) & 1)) continue;
      KeySym sym = XkbKeycodeToKeysym(dpy_, kc, 0, 0);
      if (sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock || sym == XK_Scroll_Lock) continue;
      if (std::find(down.begin(), down.end(), kc) == down.end()) down.push_back(kc);
    }
  }
  XFreeModifiermap(mods);
  return down;
}

// Types one character's places under the caller's grab: with the locks off and every modifier key up
// (pressed again after), each place is pressed and released, with Shift around the Shift level. Nothing
// else reaches the server in between, so what the events carry is exactly what the character needs.
bool X11Platform::strike(const std::vector<KeycodePool::Cell>& cells) {
  KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
  LocksOff unlocked(dpy_, locks_);
  const std::vector<unsigned> others = modifierKeysDown();
  for (unsigned kc : others) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
  bool ok = true;
  for (const KeycodePool::Cell& c : cells) {
    if (c.level == 1 && !shift) {
      ok = false;
      break;
    }
    if (c.level == 1) held_->pressKey(shift, false);
    held_->pressKey(c.keycode, false);
    held_->releaseKey(c.keycode);
    if (c.level == 1) held_->releaseKey(shift);
  }
  for (unsigned kc : others) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
  return ok;
}

bool X11Platform::postUnicode(const std::u16string& units, bool down) {
  if (!dpy_ || !syncModifiers(0)) return false;
  // A character's key events all go out with its press, under one grab; its release has nothing left to do.
  if (!down) return true;
  icu::UnicodeString s(false, reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()));
  std::vector<unsigned long> keysyms;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1))
    keysyms.push_back(keysymOfCodePoint(static_cast<char32_t>(s.char32At(i))));
  if (keysyms.empty()) return false;
  const unsigned long receiver = keyReceiver();
  const double until = kovtan::clock().monotonic_s() + kAnswerWait_s;
  for (;;) {
    {
      ServerGrab grab(dpy_);
      KeycodePool::Plan plan = pool_->plan(keysyms, keyboardGrabbedElsewhere(dpy_, presence_->window()));
      if (plan.verdict == KeycodePool::Verdict::Ready) {
        bool ok = strike(plan.cells);
        pool_->typed(plan.cells, receiver);
        return ok;
      }
      if (plan.verdict == KeycodePool::Verdict::Never) return false;
    }
    // Places free only as windows read them; a window that stays behind longer than this stops the text.
    if (stopRequested() || kovtan::clock().monotonic_s() >= until) return false;
    receipts_->waitForNews(until, interrupted_);
  }
}

// One step is a click of the wheel button. A great many are given at the pace the window under the
// pointer reads them (each batch waits for an answer to a ping sent after the last one) or, for a window
// that cannot answer, at a fixed pace; either way for a bounded time, after which the rest are dropped.
// The window is never left with a backlog to chew through.
bool X11Platform::postScroll(int32_t deltaY) {
  if (!dpy_ || !syncModifiers(0)) return false;
  const unsigned button = deltaY < 0 ? 5 : 4;
  const long long clicks = std::llabs(static_cast<long long>(deltaY)) / 100;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  const bool paced = receipts_->canAnswer(child);
  const double start = kovtan::clock().monotonic_s();
  for (long long sent = 0; sent < clicks;) {
    if (stopRequested()) return false;
    const long long batch = std::min(clicks - sent, kWheelBatch);
    held_->click(button, batch);
    sent += batch;
    if (sent == clicks) break;
    const double until = start + kWheelTime_s;
    if (paced) {
      const uint64_t mark = receipts_->sent(child);
      while (!receipts_->read(child, mark) && !stopRequested() && kovtan::clock().monotonic_s() < until)
        receipts_->wait(until);
    } else {
      XFlush(dpy_);
      const double next = std::min(until, kovtan::clock().monotonic_s() + kWheelPause_s);
      while (!stopRequested() && kovtan::clock().monotonic_s() < next) receipts_->wait(next);
    }
    if (kovtan::clock().monotonic_s() >= until) break;
  }
  XSync(dpy_, False);
  return true;
}

bool X11Platform::accessibilityTrusted() { return ax_ && ax_->trusted(); }

Element X11Platform::axApplication(int32_t pid) { return ax_ ? ax_->application(pid) : nullptr; }

AxValue X11Platform::axAttribute(const Element& e, const std::string& name) {
  return ax_ ? ax_->attribute(e, name) : AxValue{};
}

bool X11Platform::axSetAttribute(const Element& e, const std::string& name, const AxValue& v) {
  return ax_ && ax_->setAttribute(e, name, v);
}

bool X11Platform::axPerformAction(const Element& e, const std::string& action) {
  return ax_ && ax_->performAction(e, action);
}

Element X11Platform::axElementAtPosition(float x, float y) { return ax_ ? ax_->elementAt(x, y) : nullptr; }

void X11Platform::setReadDeadline(std::optional<double> deadline_s) {
  if (ax_) ax_->setDeadline(deadline_s);
}

std::optional<uint32_t> X11Platform::axWindowNumber(const Element&) {
  // AT-SPI does not name X windows: windows are matched by their frames.
  return std::nullopt;
}

}  // namespace kovtan::mac_helper::x11
