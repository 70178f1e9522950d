#include "fake_platform.h"

#include "common/clock.h"

namespace kovtan::mac_helper::testing {

namespace {

// Every node made, so that the links of its tree can be broken when the process ends: a tree links parent
// and children both ways through shared pointers and would otherwise never be freed (the leak checker runs
// after this registry goes away).
struct NodeRegistry {
  std::vector<std::weak_ptr<FakeNode>> nodes;
  ~NodeRegistry() {
    for (const auto& weak : nodes) {
      if (auto n = weak.lock()) n->attrs.clear();
    }
  }
};

std::vector<std::weak_ptr<FakeNode>>& made_nodes() {
  static NodeRegistry registry;
  return registry.nodes;
}

}  // namespace

Node node(const std::string& role, Rect frame, std::map<std::string, AxValue> attrs, std::string subrole) {
  auto n = std::make_shared<FakeNode>();
  std::vector<std::weak_ptr<FakeNode>>& made = made_nodes();
  if (made.size() % 4096 == 4095) std::erase_if(made, [](const std::weak_ptr<FakeNode>& w) { return w.expired(); });
  made.push_back(n);
  n->attrs = std::move(attrs);
  n->attrs["AXRole"] = role;
  if (!subrole.empty()) n->attrs["AXSubrole"] = subrole;
  n->attrs["AXPosition"] = Point{frame.x, frame.y};
  n->attrs["AXSize"] = Size{frame.w, frame.h};
  return n;
}

void adopt(const Node& parent, const std::vector<Node>& kids) {
  AxArray arr;
  for (auto& k : kids) {
    arr.items.push_back(k);
    k->attrs["AXParent"] = Element(parent);
  }
  parent->attrs["AXChildren"] = arr;
}

void FakePlatform::runScript(std::vector<Frame> frames) {
  script = std::move(frames);
  scripted_ = true;
  next_ = 0;
}

int32_t FakePlatform::parentProcessId() {
  if (!scripted_) return parent;
  // The first check records the parent at start; every later one is a poll.
  if (next_ == 0) {
    ++next_;
    if (!script.empty()) {
      const Frame& f = script[0];
      pointerAt = f.pointer, buttonDown = f.down, keysDown = f.keys, flags = f.flags;
      if (onFrame) onFrame(0);
    }
    return parent;
  }
  if (next_ >= script.size()) return 1;
  const Frame& f = script[next_];
  pointerAt = f.pointer, buttonDown = f.down, keysDown = f.keys, flags = f.flags;
  if (onFrame) onFrame(next_);
  ++next_;
  return parent;
}

WindowInfo& FakePlatform::addWindow(uint32_t number, int32_t owner, Rect bounds, std::string name, bool onscreen) {
  WindowInfo w;
  w.number = number;
  w.ownerPid = owner;
  w.layer = 0;
  w.bounds = bounds;
  w.ownerName = "App" + std::to_string(owner);
  if (!name.empty()) w.name = name;
  w.isOnscreen = onscreen;
  windows.push_back(w);
  return windows.back();
}

std::vector<WindowInfo> FakePlatform::windowList(uint32_t options, uint32_t window) {
  std::vector<WindowInfo> out;
  for (auto& w : windows) {
    if ((options & kListIncludingWindow) && w.number != window) continue;
    if ((options & kListOnScreenOnly) && !(w.isOnscreen && *w.isOnscreen)) continue;
    out.push_back(w);
  }
  return out;
}

std::vector<Rect> FakePlatform::displaysWithPoint(Point p) {
  std::vector<Rect> out;
  for (auto& d : displays)
    if (d.contains(p)) out.push_back(d);
  return out;
}

bool FakePlatform::activateApplication(int32_t p) {
  activated.push_back(p);
  return apps.count(p) > 0;
}

Element FakePlatform::axApplication(int32_t p) {
  auto it = apps.find(p);
  return it == apps.end() ? nullptr : it->second;
}

bool FakePlatform::pastDeadline() const { return readDeadline && kovtan::clock().monotonic_s() > *readDeadline; }

AxValue FakePlatform::axAttribute(const Element& e, const std::string& name) {
  auto* n = dynamic_cast<FakeNode*>(e.get());
  if (!n || pastDeadline()) return {};
  if (onRead) onRead(*n, name);
  if (name == "AXChildren") {
    ++childrenReads;
    if (onChildrenRead) onChildrenRead();
  }
  auto it = n->attrs.find(name);
  if (it == n->attrs.end()) return {};
  auto* list = std::get_if<AxArray>(&it->second);
  if (name != "AXChildren" || !list) return pastDeadline() ? AxValue{} : it->second;
  AxArray taken;
  for (auto& item : list->items) {
    if (pastDeadline()) break;
    if (onChildItem) onChildItem();
    ++childItemsRead;
    taken.items.push_back(item);
  }
  return taken;
}

bool FakePlatform::axSetAttribute(const Element& e, const std::string& name, const AxValue& v) {
  auto* n = dynamic_cast<FakeNode*>(e.get());
  if (!n) return false;
  n->writes.emplace_back(name, v);
  if (!n->settable) return false;
  n->attrs[name] = v;
  return true;
}

bool FakePlatform::axPerformAction(const Element& e, const std::string& action) {
  auto* n = dynamic_cast<FakeNode*>(e.get());
  if (!n) return false;
  n->actions.push_back(action);
  return true;
}

std::optional<uint32_t> FakePlatform::axWindowNumber(const Element& w) {
  auto* n = dynamic_cast<FakeNode*>(w.get());
  return n ? n->windowNumber : std::nullopt;
}

bool FakePlatform::record(const Posted& e) {
  if (failPosts) return false;
  posted.push_back(e);
  return true;
}

bool FakePlatform::postMouse(int type, Point p, int64_t clicks, uint64_t f) {
  Posted e;
  e.kind = "mouse", e.type = type, e.point = p, e.clicks = clicks, e.flags = f;
  return record(e);
}

bool FakePlatform::postKey(uint16_t code, bool down, bool flagsChanged, uint64_t f) {
  Posted e;
  e.kind = "key", e.code = code, e.down = down, e.flagsChanged = flagsChanged, e.flags = f;
  return record(e);
}

bool FakePlatform::postUnicode(const std::u16string& units, bool down) {
  Posted e;
  e.kind = "unicode", e.units = units, e.down = down;
  return record(e);
}

bool FakePlatform::postScroll(int32_t delta) {
  Posted e;
  e.kind = "scroll", e.delta = delta;
  return record(e);
}

}  // namespace kovtan::mac_helper::testing
