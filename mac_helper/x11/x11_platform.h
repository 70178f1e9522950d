// The helper's platform on an X11 display without a window manager. Windows are the root's children, front
// to back: X id as the window number, _NET_WM_PID as owner, layer 1 for override-redirect windows else 0,
// _NET_WM_NAME (or WM_NAME) as name, the WM_CLASS class as owner name, viewable = on screen. One display,
// usable in full. Events go through XTest: the four modifier keys are pressed or released to match each
// event's flags (none for text and wheel); text is typed one code point at a time, on the keyboard's own key
// when it has one and otherwise on a borrowed keycode (keycode_pool.h); the lock modifiers are off for the
// helper's key events; a held key does not auto-repeat, and whatever is still held is let go of when the
// platform closes (held_input.h). The wheel clicks once per 100 pixels (button 5 for a negative delta).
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

typedef struct _XDisplay Display;

namespace kovtan::mac_helper::x11 {

class HeldInput;
class KeycodePool;

class X11Platform : public Platform {
 public:
  // `interrupted`: asked while typing waits for a keycode to come free; true gives the wait up.
  explicit X11Platform(std::function<bool()> interrupted = {});
  ~X11Platform() override;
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
  bool typeCodePoint(char32_t cp, bool release);
  void usedBorrowed();

  Display* dpy_ = nullptr;
  std::function<bool()> interrupted_;
  std::unique_ptr<HeldInput> held_;
  std::unique_ptr<KeycodePool> pool_;
  unsigned locks_ = 0;
  uint64_t pressedFlags_ = 0;
  unsigned lastUnicodeKey_ = 0;
  unsigned long receiver_ = 0;
  std::vector<unsigned> typedBorrowed_;  // borrowed keycodes typed on and not yet reported as used
  char keymap_[32] = {};
  std::chrono::steady_clock::time_point keymapAt_{};

 public:
  struct Accessibility;

 private:
  std::unique_ptr<Accessibility> ax_;
};

}  // namespace kovtan::mac_helper::x11
