// The helper's platform on an X11 display without a window manager. Windows are the root's children, front
// to back: X id as the window number, _NET_WM_PID as owner, layer 1 for override-redirect windows else 0,
// _NET_WM_NAME (or WM_NAME) as name, the WM_CLASS class as owner name, viewable = on screen. One display,
// usable in full. Events go through XTest: the four modifier keys are pressed or released to match each
// event's flags (none for text and wheel). A character of text is typed whole or not at all, with the server
// grabbed: on the keyboard's own keys where it has them, otherwise on borrowed keycodes (keycode_pool.h),
// with the locks off and no other modifier down; a text stops, answering false, where it cannot go on
// without a window far behind misreading it. While another client holds the keyboard grabbed (it, not the
// focused window, gets the key events, and nothing tells when it has read them) a text is typed only on the
// keyboard's own keys, and stops, answering false, at a character the keyboard lacks. A held key does not
// auto-repeat, and whatever is still held is let go of when the platform closes, or by the next helper to
// start when this one could not (held_input.h); that helper also takes over the keycodes this one left
// borrowed (keycode_pool.h). The wheel clicks once per 100 pixels (button 5 for a
// negative delta), at the pace the window under the pointer reads the clicks and for 2 s at most.
// Coordinates are clamped to what the protocol carries. No display: empty lists, missing values, events
// that cannot be made. Input and screen permissions are "the display opens".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "mac_helper/platform.h"
#include "mac_helper/x11/keycode_pool.h"

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::x11 {

class HeldInput;
class HelperPresence;
class ReadReceipts;

class X11Platform : public Platform {
 public:
  // `interrupted`: true once the process is asked to stop. Waits (typing, the wheel) give up, Accessibility
  // reads answer missing at once, and closing gives the borrowed keycodes a short wait only.
  // How long typing waits for a window to read what it was sent before a borrowed place can take another
  // character: a window that answers pings answers as soon as it catches up, so only one far behind (stuck,
  // or stopped) makes a text wait this long, and then the text stops.
  static constexpr double kAnswerWait_s = 10.0;

  explicit X11Platform(std::function<bool()> interrupted = {});
  // How long starting waits at most for windows to read the keycodes ended helpers left, to give them back
  // (a window that answers pings answers at once unless it is stuck; what is unread then goes back later).
  static constexpr double kTakeOverWait_s = 1.0;

  // Closes without waiting for windows to read the borrowed keycodes.
  ~X11Platform() override;
  // Lets go of what is held and gives the borrowed keycodes back, waiting at most `giveBackWait_s` for
  // windows to read them (those still unread are left behind, keycode_pool.h); the platform answers nothing
  // useful afterwards.
  void close(double giveBackWait_s);
  // Whether a key or button the helper pressed may still be down. Any thread.
  bool holdsInput() const;

  X11Platform(const X11Platform&) = delete;
  X11Platform& operator=(const X11Platform&) = delete;

  int32_t processId() override;
  int32_t parentProcessId() override;
  bool accessibilityTrusted() override;
  bool listenEventAccess() override { return dpy_ != nullptr; }
  bool screenCaptureAccess() override { return dpy_ != nullptr; }
  std::vector<WindowInfo> windowList(uint32_t options, uint32_t window) override;
  std::vector<Rect> displaysWithPoint(Point p) override;
  Rect mainDisplayBounds() override;
  std::vector<Screen> screens() override;
  bool activateApplication(int32_t pid) override;
  Element axApplication(int32_t pid) override;
  AxValue axAttribute(const Element& e, const std::string& name) override;
  bool axSetAttribute(const Element& e, const std::string& name, const AxValue& v) override;
  bool axPerformAction(const Element& e, const std::string& action) override;
  Element axElementAtPosition(float x, float y) override;
  std::optional<uint32_t> axWindowNumber(const Element& w) override;
  void setReadDeadline(std::optional<double> deadline_s) override;
  std::optional<Point> pointer() override;
  bool leftButtonDown() override;
  bool keyDown(uint16_t macKeyCode) override;
  uint64_t modifierFlags() override;
  std::optional<int32_t> keyboardTargetPid() override;
  bool postMouse(int type, Point p, int64_t clickState, uint64_t flags) override;
  bool postKey(uint16_t macKeyCode, bool down, bool flagsChanged, uint64_t flags) override;
  bool postUnicode(const std::u16string& units, bool down) override;
  bool postScroll(int32_t deltaY) override;

  // X-side helpers the Accessibility reader shares.
  Display* display() const { return dpy_; }
  bool stopRequested() const { return interrupted_ && interrupted_(); }
  std::optional<int32_t> windowPid(unsigned long window);
  // The root child that holds `window` (itself when it is one), 0 when none.
  unsigned long topLevelOf(unsigned long window);
  // Raises and focuses a top-level window; moves/resizes it when asked.
  bool raiseAndFocus(unsigned long window);
  bool moveResize(unsigned long window, std::optional<Point> pos, std::optional<Size> size);

 private:
  bool syncModifiers(uint64_t flags);
  // The window the keyboard's events go to now (0: none).
  unsigned long keyReceiver();
  std::vector<unsigned> modifierKeysDown();
  bool strike(const std::vector<KeycodePool::Cell>& cells);

  Display* dpy_ = nullptr;
  bool closed_ = false;
  std::function<bool()> interrupted_;
  std::unique_ptr<HelperPresence> presence_;
  std::unique_ptr<HeldInput> held_;
  std::unique_ptr<ReadReceipts> receipts_;
  std::unique_ptr<KeycodePool> pool_;
  unsigned locks_ = 0;
  uint64_t pressedFlags_ = 0;
  char keymap_[32] = {};
  std::chrono::steady_clock::time_point keymapAt_{};

 public:
  struct Accessibility;

 private:
  std::unique_ptr<Accessibility> ax_;
};

}  // namespace kovtan::mac_helper::x11
