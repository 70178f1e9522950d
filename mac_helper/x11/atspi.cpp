#include "mac_helper/x11/atspi.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/clock.h"

#ifdef KOVTAN_HAVE_ATSPI
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "mac_helper/x11/call_thread.h"
#endif

namespace kovtan::mac_helper::x11 {

#ifndef KOVTAN_HAVE_ATSPI

std::unique_ptr<X11Platform::Accessibility> X11Platform::Accessibility::open(X11Platform&) { return nullptr; }

#else

namespace {

// A stuck application must not hold the helper for the library's default 25 s (without a deadline).
constexpr int kCallTimeout_ms = 3000;
constexpr int kStartupTimeout_ms = 15000;

// The deadline of the reads under way. The bus timeout is the library's own (one for the process), and only
// the library's thread reads and sets it.
std::optional<double>& readDeadline() {
  static std::optional<double> deadline;
  return deadline;
}

// Called before each library call that may wait on the bus: false once the deadline has passed; otherwise the
// call may wait until it (no longer grace for applications that have just started). A call that runs into
// the deadline thus means the time is up, never that the application takes no part.
bool live() {
  const auto& deadline = readDeadline();
  if (!deadline) return true;
  double left_ms = (*deadline - kovtan::clock().monotonic_s()) * 1000.0;
  if (!(left_ms > 0)) return false;
  atspi_set_timeout(static_cast<int>(std::clamp(std::ceil(left_ms), 1.0, static_cast<double>(INT_MAX))), -1);
  return true;
}

void limitReads(std::optional<double> deadline_s) {
  readDeadline() = deadline_s;
  if (!deadline_s) atspi_set_timeout(kCallTimeout_ms, kStartupTimeout_ms);
}

// A point's coordinate as the library takes it, clamped to its integer range (2^31 is exact as a float).
gint screenCoord(float v) {
  if (!(v >= -2147483648.0f)) return std::numeric_limits<gint>::min();
  if (v >= 2147483648.0f) return std::numeric_limits<gint>::max();
  return static_cast<gint>(v);
}

// The thread that asks the library; references let go of elsewhere wait for it (they may end an object the
// library is using).
std::atomic<std::thread::id>& libraryThread() {
  static std::atomic<std::thread::id> id{};
  return id;
}

std::mutex& releaseMutex() {
  static std::mutex m;
  return m;
}

std::vector<AtspiAccessible*>& toRelease() {
  static std::vector<AtspiAccessible*> pending;
  return pending;
}

// On the library's thread, before each call.
void releasePending() {
  std::vector<AtspiAccessible*> pending;
  {
    std::lock_guard<std::mutex> lock(releaseMutex());
    pending.swap(toRelease());
  }
  for (AtspiAccessible* a : pending) g_object_unref(a);
}

// One AT-SPI object, referenced while an element holds it.
struct AtspiElement : ElementHandle {
  explicit AtspiElement(AtspiAccessible* a) : acc(a) {}
  ~AtspiElement() override {
    if (!acc) return;
    if (std::this_thread::get_id() == libraryThread().load()) {
      g_object_unref(acc);
      return;
    }
    std::lock_guard<std::mutex> lock(releaseMutex());
    toRelease().push_back(acc);
  }
  AtspiAccessible* acc;
};

AtspiAccessible* acc_of(const Element& e) {
  auto* a = dynamic_cast<AtspiElement*>(e.get());
  return a ? a->acc : nullptr;
}

// Takes over a new reference.
Element wrap(AtspiAccessible* a) {
  if (!a) return nullptr;
  return std::make_shared<AtspiElement>(a);
}

// GError-taking reads: an error is a missing value.
struct Err {
  GError* e = nullptr;
  ~Err() {
    if (e) g_error_free(e);
  }
  GError** operator&() { return &e; }
  bool failed() const { return e != nullptr; }
};

std::optional<std::string> take_string(gchar* s) {
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

// The accessibility bus is asked for over the session bus first: libatspi ends the process when it cannot
// reach one, so without an answer the helper reads as not allowed instead.
bool bus_answers() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || !*addr) return false;  // never autolaunch a bus
  GError* err = nullptr;
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(
      addr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!session) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  bool ok = false;
  if (reply) {
    const gchar* a11y = nullptr;
    g_variant_get(reply, "(&s)", &a11y);
    GDBusConnection* bus = a11y && *a11y ? g_dbus_connection_new_for_address_sync(
                                               a11y,
                                               static_cast<GDBusConnectionFlags>(
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &err)
                                         : nullptr;
    if (bus) {
      ok = true;
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  return ok;
}

std::string camel(const std::string& words) {
  std::string out;
  bool up = true;
  for (char c : words) {
    if (c == ' ' || c == '-' || c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

bool checkable(AtspiRole r) {
  return r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_RADIO_BUTTON || r == ATSPI_ROLE_TOGGLE_BUTTON ||
         r == ATSPI_ROLE_PAGE_TAB || r == ATSPI_ROLE_CHECK_MENU_ITEM || r == ATSPI_ROLE_RADIO_MENU_ITEM;
}

bool window_role(AtspiRole r) {
  return r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_ALERT ||
         r == ATSPI_ROLE_FILE_CHOOSER;
}

// Roles by meaning, under the names the reader's table knows.
std::pair<std::string, std::string> ax_role(AtspiAccessible* a) {
  if (!live()) return {"", ""};
  Err err;
  AtspiRole r = atspi_accessible_get_role(a, &err);
  if (err.failed()) return {"", ""};
  switch (r) {
    case ATSPI_ROLE_PUSH_BUTTON: return {"AXButton", ""};
    case ATSPI_ROLE_TOGGLE_BUTTON: case ATSPI_ROLE_CHECK_BOX: return {"AXCheckBox", ""};
    case ATSPI_ROLE_RADIO_BUTTON: return {"AXRadioButton", ""};
    case ATSPI_ROLE_PAGE_TAB: return {"AXRadioButton", "AXTabButton"};
    case ATSPI_ROLE_LABEL: case ATSPI_ROLE_STATIC: case ATSPI_ROLE_CAPTION: return {"AXStaticText", ""};
    case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_TEXT: return {"AXTextField", ""};
    case ATSPI_ROLE_PASSWORD_TEXT: return {"AXTextField", "AXSecureTextField"};
    case ATSPI_ROLE_LINK: return {"AXLink", ""};
    case ATSPI_ROLE_MENU_ITEM: case ATSPI_ROLE_CHECK_MENU_ITEM: case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return {"AXMenuItem", ""};
    case ATSPI_ROLE_COMBO_BOX: return {"AXComboBox", ""};
    case ATSPI_ROLE_LIST_ITEM: return {"AXRow", ""};
    case ATSPI_ROLE_TREE_ITEM: return {"AXRow", "AXOutlineRow"};
    case ATSPI_ROLE_TABLE_CELL: return {"AXCell", ""};
    case ATSPI_ROLE_SLIDER: return {"AXSlider", ""};
    case ATSPI_ROLE_SPIN_BUTTON: return {"AXIncrementor", ""};
    case ATSPI_ROLE_DOCUMENT_WEB: return {"AXWebArea", ""};
    case ATSPI_ROLE_IMAGE: case ATSPI_ROLE_ICON: return {"AXImage", ""};
    case ATSPI_ROLE_SCROLL_PANE: return {"AXScrollArea", ""};
    case ATSPI_ROLE_SPLIT_PANE: return {"AXSplitGroup", ""};
    case ATSPI_ROLE_TREE: case ATSPI_ROLE_TREE_TABLE: return {"AXOutline", ""};
    case ATSPI_ROLE_PAGE_TAB_LIST: return {"AXTabGroup", ""};
    case ATSPI_ROLE_FRAME: case ATSPI_ROLE_WINDOW: case ATSPI_ROLE_DIALOG: return {"AXWindow", ""};
    case ATSPI_ROLE_APPLICATION: return {"AXApplication", ""};
    default: break;
  }
  if (!live()) return {"", ""};
  Err e2;
  auto name = take_string(atspi_accessible_get_role_name(a, &e2));
  if (!name) return {"", ""};
  return {"AX" + camel(*name), ""};
}

bool has_state(AtspiAccessible* a, AtspiStateType s) {
  if (!live()) return false;
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool in = atspi_state_set_contains(set, s);
  g_object_unref(set);
  return in;
}

std::optional<Rect> extents(AtspiAccessible* a) {
  if (!live()) return std::nullopt;
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (!c) return std::nullopt;
  if (!live()) {
    g_object_unref(c);
    return std::nullopt;
  }
  Err err;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err);
  g_object_unref(c);
  if (!r || err.failed()) {
    if (r) g_free(r);
    return std::nullopt;
  }
  Rect out{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
           static_cast<double>(r->height)};
  g_free(r);
  if (out.w < 0 || out.h < 0) return std::nullopt;
  return out;
}

std::vector<Element> kids(AtspiAccessible* a) {
  std::vector<Element> out;
  if (!live()) return out;
  Err err;
  int n = atspi_accessible_get_child_count(a, &err);
  if (err.failed()) return out;
  for (int i = 0; i < n && i < 10000; ++i) {
    if (!live()) break;  // the rest of a long list is left unread
    Err e;
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &e);
    if (c && !e.failed()) out.push_back(wrap(c));
    else if (c) g_object_unref(c);
  }
  return out;
}

// The reader proper: runs on the library's thread only (AtspiReader below hands the calls over).
class LibraryReader {
 public:
  explicit LibraryReader(X11Platform& owner) : owner_(owner) {}

  Element application(int32_t pid) {
    pump();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    atspi_accessible_clear_cache(desktop);
    Element found;
    for (auto& app : kids(desktop)) {
      if (!live()) break;
      Err err;
      guint p = atspi_accessible_get_process_id(acc_of(app), &err);
      if (!err.failed() && static_cast<int32_t>(p) == pid) {
        found = app;
        break;
      }
    }
    g_object_unref(desktop);
    return found;
  }

  AxValue attribute(const Element& e, const std::string& name) {
    AtspiAccessible* a = acc_of(e);
    if (!a) return {};
    if (name == "AXRole") {
      auto r = ax_role(a).first;
      if (r.empty()) return {};
      return r;
    }
    if (name == "AXSubrole") {
      auto s = ax_role(a).second;
      if (s.empty()) return {};
      return s;
    }
    if (name == "AXTitle") {
      if (!live()) return {};
      Err err;
      auto s = take_string(atspi_accessible_get_name(a, &err));
      if (!s || err.failed()) return {};
      return *s;
    }
    if (name == "AXDescription") {
      if (!live()) return {};
      Err err;
      auto s = take_string(atspi_accessible_get_description(a, &err));
      if (!s || err.failed()) return {};
      return *s;
    }
    if (name == "AXPlaceholderValue") return objectAttribute(a, "placeholder-text");
    if (name == "AXValue") return value(a);
    if (name == "AXEnabled") return has_state(a, ATSPI_STATE_ENABLED) || has_state(a, ATSPI_STATE_SENSITIVE);
    if (name == "AXExpanded") {
      if (!has_state(a, ATSPI_STATE_EXPANDABLE)) return {};
      return has_state(a, ATSPI_STATE_EXPANDED);
    }
    if (name == "AXFocused") return has_state(a, ATSPI_STATE_FOCUSED);
    if (name == "AXMinimized") return has_state(a, ATSPI_STATE_ICONIFIED);
    if (name == "AXPosition" || name == "AXSize") {
      auto r = extents(a);
      if (!r) return {};
      if (name == "AXPosition") return Point{r->x, r->y};
      return Size{r->w, r->h};
    }
    if (name == "AXChildren") return AxArray{kids(a)};
    if (name == "AXWindows") {
      AxArray wins;
      for (auto& c : kids(a)) {
        if (!live()) break;
        Err err;
        if (window_role(atspi_accessible_get_role(acc_of(c), &err)) && !err.failed()) wins.items.push_back(c);
      }
      return wins;
    }
    if (name == "AXParent") {
      if (!live()) return {};
      Err err;
      AtspiAccessible* p = atspi_accessible_get_parent(a, &err);
      if (!p || err.failed()) {
        if (p) g_object_unref(p);
        return {};
      }
      return wrap(p);
    }
    return {};
  }

  bool setAttribute(const Element& e, const std::string& name, const AxValue& v) {
    AtspiAccessible* a = acc_of(e);
    if (!a) return false;
    const bool* b = std::get_if<bool>(&v);
    if (name == "AXFocused") {
      if (!b || !*b) return false;
      AtspiComponent* c = atspi_accessible_get_component_iface(a);
      if (!c) return false;
      Err err;
      bool ok = atspi_component_grab_focus(c, &err) && !err.failed();
      g_object_unref(c);
      return ok;
    }
    if (name == "AXMain" || name == "AXMinimized") {
      if (!b || (name == "AXMain") != *b) return false;
      unsigned long w = xWindowOf(a);
      return w && owner_.raiseAndFocus(w);
    }
    if (name == "AXFrontmost") {
      if (!b || !*b) return false;
      Err err;
      guint pid = atspi_accessible_get_process_id(a, &err);
      return !err.failed() && owner_.activateApplication(static_cast<int32_t>(pid));
    }
    if (name == "AXPosition" || name == "AXSize") {
      unsigned long w = xWindowOf(a);
      if (!w) return false;
      if (auto* p = std::get_if<Point>(&v)) return owner_.moveResize(w, *p, std::nullopt);
      if (auto* s = std::get_if<Size>(&v)) return owner_.moveResize(w, std::nullopt, *s);
      return false;
    }
    return false;
  }

  bool performAction(const Element& e, const std::string& action) {
    AtspiAccessible* a = acc_of(e);
    if (!a) return false;
    if (action == "AXRaise") {
      unsigned long w = xWindowOf(a);
      return w && owner_.raiseAndFocus(w);
    }
    if (action == "AXScrollToVisible") {
      AtspiComponent* c = atspi_accessible_get_component_iface(a);
      if (!c) return false;
      Err err;
      bool ok = atspi_component_scroll_to(c, ATSPI_SCROLL_ANYWHERE, &err) && !err.failed();
      g_object_unref(c);
      return ok;
    }
    return false;
  }

  // The front-most window at the point, its AT-SPI window, then the deepest object there.
  Element elementAt(float x, float y) {
    Point p{x, y};
    std::optional<WindowInfo> top;
    for (auto& w : owner_.windowList(kListOnScreenOnly, 0))
      if (w.bounds && w.bounds->contains(p)) {
        top = w;
        break;
      }
    if (!top || !top->ownerPid) return nullptr;
    Element app = application(*top->ownerPid);
    if (!app) return nullptr;
    Element current;
    AxValue windows = attribute(app, "AXWindows");
    if (auto* wins = std::get_if<AxArray>(&windows)) {
      for (auto& w : wins->items) {
        auto r = extents(acc_of(w));
        if (r && std::fabs(r->x - top->bounds->x) < 2 && std::fabs(r->y - top->bounds->y) < 2 &&
            std::fabs(r->w - top->bounds->w) < 2) {
          current = w;
          break;
        }
      }
    }
    if (!current) return nullptr;
    for (int depth = 0; depth < 64; ++depth) {
      AtspiComponent* c = atspi_accessible_get_component_iface(acc_of(current));
      if (!c) break;
      Err err;
      AtspiAccessible* child = atspi_component_get_accessible_at_point(c, screenCoord(x), screenCoord(y),
                                                                       ATSPI_COORD_TYPE_SCREEN, &err);
      g_object_unref(c);
      if (!child || err.failed() || child == acc_of(current)) {
        if (child) g_object_unref(child);
        break;
      }
      current = wrap(child);
    }
    return current;
  }

 private:
  // Lets the library take in what the bus has sent since the last command.
  void pump() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  AxValue objectAttribute(AtspiAccessible* a, const char* key) {
    if (!live()) return {};
    Err err;
    GHashTable* attrs = atspi_accessible_get_attributes(a, &err);
    if (!attrs) return {};
    AxValue out;
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key))) out = std::string(v);
    g_hash_table_unref(attrs);
    return out;
  }

  AxValue value(AtspiAccessible* a) {
    if (!live()) return {};
    Err err;
    AtspiRole r = atspi_accessible_get_role(a, &err);
    if (err.failed()) return {};
    if (checkable(r)) {
      if (has_state(a, ATSPI_STATE_INDETERMINATE)) return AxNumber{2};
      return AxNumber{has_state(a, ATSPI_STATE_CHECKED) || has_state(a, ATSPI_STATE_PRESSED) ? 1.0 : 0.0};
    }
    if (r == ATSPI_ROLE_SLIDER || r == ATSPI_ROLE_SPIN_BUTTON || r == ATSPI_ROLE_SCROLL_BAR ||
        r == ATSPI_ROLE_PROGRESS_BAR) {
      if (AtspiValue* v = live() ? atspi_accessible_get_value_iface(a) : nullptr) {
        Err e;
        double d = atspi_value_get_current_value(v, &e);
        g_object_unref(v);
        if (!e.failed()) return AxNumber{d};
      }
    }
    if (AtspiText* t = live() ? atspi_accessible_get_text_iface(a) : nullptr) {
      Err e;
      gchar* s = atspi_text_get_text(t, 0, -1, &e);
      g_object_unref(t);
      auto text = take_string(s);
      if (text && !e.failed()) return *text;
    }
    return {};
  }

  // The X window of an AT-SPI window: the caller's top-level of that process with the same frame.
  unsigned long xWindowOf(AtspiAccessible* a) {
    auto r = extents(a);
    Err err;
    guint pid = atspi_accessible_get_process_id(a, &err);
    if (!r || err.failed()) return 0;
    for (auto& w : owner_.windowList(kListExcludeDesktop, 0)) {
      if (!w.bounds || !w.ownerPid || *w.ownerPid != static_cast<int32_t>(pid) || w.layer != 0) continue;
      if (std::fabs(w.bounds->x - r->x) < 2 && std::fabs(w.bounds->y - r->y) < 2 && std::fabs(w.bounds->w - r->w) < 2)
        return *w.number;
    }
    return 0;
  }

  X11Platform& owner_;
};

// Hands every call to the library's thread and waits for it; once the process is asked to stop, calls
// answer missing values at once.
class AtspiReader : public X11Platform::Accessibility {
 public:
  explicit AtspiReader(X11Platform& owner)
      : library_(std::make_shared<LibraryReader>(owner)), calls_([&owner] { return owner.stopRequested(); }) {
    libraryThread() = calls_.id();
  }

  // Connects to the accessibility bus; false when there is none to answer.
  bool start() {
    return calls_
        .call<bool>([] {
          if (!bus_answers() || atspi_init() > 1) return false;  // atspi_init: 0 started, 1 already running
          limitReads(std::nullopt);
          return true;
        })
        .value_or(false);
  }

  bool trusted() override { return true; }
  Element application(int32_t pid) override {
    return ask<Element>([pid](LibraryReader& r) { return r.application(pid); }).value_or(nullptr);
  }
  AxValue attribute(const Element& e, const std::string& name) override {
    return ask<AxValue>([e, name](LibraryReader& r) { return r.attribute(e, name); }).value_or(AxValue{});
  }
  bool setAttribute(const Element& e, const std::string& name, const AxValue& v) override {
    return ask<bool>([e, name, v](LibraryReader& r) { return r.setAttribute(e, name, v); }).value_or(false);
  }
  bool performAction(const Element& e, const std::string& action) override {
    return ask<bool>([e, action](LibraryReader& r) { return r.performAction(e, action); }).value_or(false);
  }
  Element elementAt(float x, float y) override {
    return ask<Element>([x, y](LibraryReader& r) { return r.elementAt(x, y); }).value_or(nullptr);
  }
  void setDeadline(std::optional<double> deadline_s) override { deadline_ = deadline_s; }
  bool stuck() const override { return calls_.busy(); }

 private:
  // One library call can wait on the bus more than once, each time for as long as it was allowed: the
  // deadline is kept here as well, where the wait for the thread gives up when it passes.
  template <typename T>
  std::optional<T> ask(std::function<T(LibraryReader&)> f) {
    return calls_.call<T>(
        [library = library_, f = std::move(f), deadline = deadline_] {
          releasePending();
          limitReads(deadline);
          return f(*library);
        },
        deadline_);
  }

  std::shared_ptr<LibraryReader> library_;
  CallThread calls_;
  std::optional<double> deadline_;
};

}  // namespace

std::unique_ptr<X11Platform::Accessibility> X11Platform::Accessibility::open(X11Platform& owner) {
  if (!owner.display()) return nullptr;
  auto reader = std::make_unique<AtspiReader>(owner);
  if (!reader->start()) return nullptr;
  return reader;
}

#endif

}  // namespace kovtan::mac_helper::x11
