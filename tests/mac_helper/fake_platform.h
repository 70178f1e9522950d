// A scripted platform for the helper's core: windows, screens, an Accessibility tree of plain nodes, input
// state that moves one frame per parent check (one per observer poll), and a record of everything posted.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mac_helper/platform.h"

namespace kovtan::mac_helper::testing {

struct FakeNode : ElementHandle {
  std::map<std::string, AxValue> attrs;
  std::optional<uint32_t> windowNumber;
  bool settable = true;
  std::vector<std::pair<std::string, AxValue>> writes;
  std::vector<std::string> actions;
};
using Node = std::shared_ptr<FakeNode>;

// Builds a node with a role (and subrole when given), a frame and extra attributes.
Node node(const std::string& role, Rect frame, std::map<std::string, AxValue> attrs = {}, std::string subrole = "");
// Sets the children (and their parent).
void adopt(const Node& parent, const std::vector<Node>& kids);

struct Posted {
  std::string kind;  // "mouse", "key", "unicode", "scroll"
  int type = 0;
  Point point;
  int64_t clicks = 0;
  uint64_t flags = 0;
  uint16_t code = 0;
  bool down = false;
  bool flagsChanged = false;
  std::u16string units;
  int32_t delta = 0;
};

// One observer poll's input state.
struct Frame {
  Frame(Point p = {}, bool d = false, std::set<uint16_t> k = {}, uint64_t f = 0)
      : pointer(p), down(d), keys(std::move(k)), flags(f) {}
  Point pointer;
  bool down = false;
  std::set<uint16_t> keys;
  uint64_t flags = 0;
};

class FakePlatform : public Platform {
 public:
  // State a test sets directly.
  int32_t pid = 500, parent = 400;
  bool trusted = true, listen = true, screen = true;
  std::vector<WindowInfo> windows;  // front to back; isOnscreen decides the on-screen list
  std::vector<Rect> displays{{0, 0, 1440, 900}};
  std::vector<Screen> screenList{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
  std::map<int32_t, Node> apps;
  Node elementAtPoint;
  std::optional<Point> pointerAt = Point{0, 0};
  bool buttonDown = false;
  std::set<uint16_t> keysDown;
  uint64_t flags = 0;
  std::optional<int32_t> keyboardPid;
  bool failPosts = false;
  std::vector<Posted> posted;
  std::vector<int32_t> activated;
  // Called on every AXChildren read (a walk's per-node step).
  std::function<void()> onChildrenRead;
  long long childrenReads = 0;
  // Called on every attribute read, before it answers, and for each item a children read takes (so a test
  // can make reads slow on the manual clock).
  std::function<void(const FakeNode&, const std::string&)> onRead;
  std::function<void()> onChildItem;
  long long childItemsRead = 0;
  // The core's read deadline: reads after it answer missing, a children list stops where it has got to.
  std::optional<double> readDeadline;

  // Observer script: each parent check after the first moves to the next frame; past the end the parent
  // is gone (answers 1).
  std::vector<Frame> script;
  // Called with a frame's index as it becomes current.
  std::function<void(std::size_t)> onFrame;
  void runScript(std::vector<Frame> frames);

  WindowInfo& addWindow(uint32_t number, int32_t owner, Rect bounds, std::string name = "", bool onscreen = true);

  int32_t processId() override { return pid; }
  int32_t parentProcessId() override;
  bool accessibilityTrusted() override { return trusted; }
  bool listenEventAccess() override { return listen; }
  bool screenCaptureAccess() override { return screen; }
  std::vector<WindowInfo> windowList(uint32_t options, uint32_t window) override;
  std::vector<Rect> displaysWithPoint(Point p) override;
  Rect mainDisplayBounds() override { return displays.empty() ? Rect{} : displays.front(); }
  std::vector<Screen> screens() override { return screenList; }
  bool activateApplication(int32_t p) override;
  Element axApplication(int32_t p) override;
  AxValue axAttribute(const Element& e, const std::string& name) override;
  bool axSetAttribute(const Element& e, const std::string& name, const AxValue& v) override;
  bool axPerformAction(const Element& e, const std::string& action) override;
  Element axElementAtPosition(float, float) override { return elementAtPoint; }
  std::optional<uint32_t> axWindowNumber(const Element& w) override;
  void setReadDeadline(std::optional<double> deadline_s) override { readDeadline = deadline_s; }
  std::optional<Point> pointer() override { return pointerAt; }
  bool leftButtonDown() override { return buttonDown; }
  bool keyDown(uint16_t code) override { return keysDown.count(code) > 0; }
  uint64_t modifierFlags() override { return flags; }
  std::optional<int32_t> keyboardTargetPid() override { return keyboardPid; }
  bool postMouse(int type, Point p, int64_t clicks, uint64_t f) override;
  bool postKey(uint16_t code, bool down, bool flagsChanged, uint64_t f) override;
  bool postUnicode(const std::u16string& units, bool down) override;
  bool postScroll(int32_t delta) override;

 private:
  bool record(const Posted& e);
  bool pastDeadline() const;
  bool scripted_ = false;
  std::size_t next_ = 0;
};

}  // namespace kovtan::mac_helper::testing
