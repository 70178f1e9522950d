// The helper's view of the operating system: one call per window-server, Accessibility and event operation
// the helper makes, in the units the helper speaks (window numbers, top-left points in the global display
// space, bottom-left screen frames, macOS key codes and event-flag masks). The core in this folder decides
// everything; a platform only reads and posts. A read that fails gives the empty/missing value and never
// throws. Thread-safety: none; the helper is single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovtan::mac_helper {

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double w = 0, h = 0;
};
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool contains(Point p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
  bool intersects(const Rect& o) const {
    return w > 0 && h > 0 && o.w > 0 && o.h > 0 && x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
  }
};

// One window of the window server's list; every key may be missing.
struct WindowInfo {
  std::optional<uint32_t> number;
  std::optional<int32_t> ownerPid;
  std::optional<long long> layer;
  std::optional<Rect> bounds;
  std::optional<double> alpha;
  std::optional<std::string> ownerName;
  std::optional<std::string> name;
  std::optional<bool> isOnscreen;
};

// Window-list options, as the window server numbers them.
inline constexpr uint32_t kListOnScreenOnly = 1;
inline constexpr uint32_t kListIncludingWindow = 8;
inline constexpr uint32_t kListExcludeDesktop = 16;

// A screen of the screen list: frame and visible frame in bottom-left coordinates (origin at the primary
// screen's bottom-left corner, y upwards).
struct Screen {
  Rect frame;
  Rect visibleFrame;
};

// An Accessibility element; the platform subclasses it. Shared so that the element table and a walk can
// hold the same element.
class ElementHandle {
 public:
  virtual ~ElementHandle() = default;
};
using Element = std::shared_ptr<ElementHandle>;

// A number as the Accessibility API hands it over: integral numbers keep their integer form.
struct AxNumber {
  double value = 0;
};
// An array attribute; items that are not elements are null.
struct AxArray {
  std::vector<Element> items;
};
// The value of an Accessibility attribute; monostate = missing or a failed read.
using AxValue = std::variant<std::monostate, std::string, AxNumber, bool, Element, AxArray, Point, Size>;

// Mouse event types.
inline constexpr int kLeftMouseDown = 1;
inline constexpr int kLeftMouseUp = 2;
inline constexpr int kMouseMoved = 5;
inline constexpr int kLeftMouseDragged = 6;

class Platform {
 public:
  virtual ~Platform() = default;

  // Process.
  virtual int32_t processId() = 0;
  virtual int32_t parentProcessId() = 0;

  // Permissions (read only, never asked for).
  virtual bool accessibilityTrusted() = 0;
  virtual bool listenEventAccess() = 0;
  virtual bool screenCaptureAccess() = 0;

  // Windows, front to back. With kListIncludingWindow only `window` is asked for.
  virtual std::vector<WindowInfo> windowList(uint32_t options, uint32_t window = 0) = 0;
  // The displays containing p, first first; empty when none or the call fails.
  virtual std::vector<Rect> displaysWithPoint(Point p) = 0;
  virtual Rect mainDisplayBounds() = 0;
  virtual std::vector<Screen> screens() = 0;
  // Activates the running application of pid ignoring other applications; false when there is none.
  virtual bool activateApplication(int32_t pid) = 0;

  // Accessibility.
  virtual Element axApplication(int32_t pid) = 0;
  virtual AxValue axAttribute(const Element& element, const std::string& name) = 0;
  virtual bool axSetAttribute(const Element& element, const std::string& name, const AxValue& value) = 0;
  virtual bool axPerformAction(const Element& element, const std::string& action) = 0;
  virtual Element axElementAtPosition(float x, float y) = 0;
  // The window-server number of a window element, when it can be told.
  virtual std::optional<uint32_t> axWindowNumber(const Element& window) = 0;
  // Accessibility reads from now on end by `deadline_s` (seconds on kovtan::clock()'s monotonic clock): a
  // read that would start after it gives the missing value, one under way gives up when it passes, and a
  // children list stops where it has got to. nullopt lifts the limit.
  virtual void setReadDeadline(std::optional<double> deadline_s) = 0;

  // Input state. pointer(): nullopt when no event can be created.
  virtual std::optional<Point> pointer() = 0;
  virtual bool leftButtonDown() = 0;
  virtual bool keyDown(uint16_t macKeyCode) = 0;
  virtual uint64_t modifierFlags() = 0;
  // The process the keyboard goes to now; nullopt when it cannot be told.
  virtual std::optional<int32_t> keyboardTargetPid() = 0;

  // Synthesis; each answers false when the event cannot be made (then nothing was posted).
  virtual bool postMouse(int type, Point p, int64_t clickState, uint64_t flags) = 0;
  // flagsChanged: the event is a modifier change carrying `flags` as the new modifier state.
  virtual bool postKey(uint16_t macKeyCode, bool down, bool flagsChanged, uint64_t flags) = 0;
  // One key event carrying these UTF-16 units and no flags.
  virtual bool postUnicode(const std::u16string& units, bool down) = 0;
  virtual bool postScroll(int32_t deltaY) = 0;
};

}  // namespace kovtan::mac_helper
