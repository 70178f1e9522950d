#include "xvfb_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <stdexcept>

#include <unicode/unistr.h>

#include "support/test_paths.h"

namespace kovtan::mac_helper::testing {
namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::map<std::string, std::string> base_env() {
  std::map<std::string, std::string> env;
  // The sanitizers' settings go on to the helper too, so that a report of a sanitized helper goes where the
  // test run sends its own (its standard error is not kept).
  for (const char* key : {"PATH", "HOME", "LANG", "TMPDIR", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(key)) env[key] = v;
  env["LC_ALL"] = "C.UTF-8";
  return env;
}

// Waits until a client can open the display (the server is up) or the server ends.
bool display_ready(const std::string& display, process::Child& server, double timeout_s) {
  double end = now_s() + timeout_s;
  while (now_s() < end) {
    if (server.poll()) return false;
    if (Display* d = XOpenDisplay(display.c_str())) {
      XCloseDisplay(d);
      return true;
    }
    usleep(20000);
  }
  return false;
}

// Asks a server to end, then makes sure it has.
void stop(process::Child* child) {
  if (!child) return;
  ::kill(child->pid(), SIGTERM);
  try {
    child->wait(5.0);
  } catch (...) {
    child->kill();
    child->wait();
  }
}

}  // namespace

std::string cmd(const char* c, std::initializer_list<std::pair<const char*, Json>> args) {
  Json j = Json::object();
  j["c"] = c;
  for (auto& [k, v] : args) j[k] = v;
  return json::canonical_json(j);
}

std::optional<std::string> LineReader::next(double timeout_s) {
  double end = now_s() + timeout_s;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    double left = end - now_s();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> LineReader::drain(double grace_s) {
  std::vector<std::string> out;
  while (auto l = next(grace_s)) out.push_back(*l);
  return out;
}

XSession::XSession(bool with_bus) {
  // Free display numbers: start from a number derived from our pid so parallel test processes rarely meet,
  // and move on when the lock file is taken or the server refuses the number.
  int base = 100 + (getpid() % 400);
  for (int i = 0; i < 60 && !xvfb_; ++i) {
    int n = base + i * 7;
    struct stat sb;
    if (stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &sb) == 0) continue;
    std::string disp = ":" + std::to_string(n);
    process::LaunchOptions o;
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Null;
    auto server = std::make_unique<process::Child>(
        std::vector<std::string>{"Xvfb", disp, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, o);
    if (display_ready(disp, *server, 10.0)) {
      xvfb_ = std::move(server);
      display_ = disp;
    } else {
      server->kill();
      server->wait(5.0);
    }
  }
  if (!xvfb_) throw std::runtime_error("no X server could be started");
  if (with_bus) {
    process::LaunchOptions o;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Null;
    auto env = base_env();
    env["DISPLAY"] = display_;
    o.env = env;
    bus_ = std::make_unique<process::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, o);
    LineReader r(bus_->stdout_fd());
    auto addr = r.next(10.0);
    if (!addr) throw std::runtime_error("no session bus could be started");
    bus_address_ = *addr;
  }
}

XSession::~XSession() {
  stop(bus_.get());
  stop(xvfb_.get());
}

std::map<std::string, std::string> XSession::env(const std::map<std::string, std::string>& extra) const {
  auto env = base_env();
  env["DISPLAY"] = display_;
  if (!bus_address_.empty()) {
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  } else {
    // No bus: applications must not look for one (and must not find the machine's).
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kovtan-test-bus";
    env["NO_AT_BRIDGE"] = "1";
  }
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

FixtureApp::FixtureApp(const XSession& x, const std::string& title, int x_pos, int y_pos, Fixture kind,
                       const std::map<std::string, std::string>& extra_env) {
  process::LaunchOptions o;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Null;
  o.env = x.env(extra_env);
  std::vector<std::string> args = {"/usr/bin/python3", kovtan::testing::source_dir() + "/tests/mac_helper" + "/fixture_app.py",
                                   title, std::to_string(x_pos), std::to_string(y_pos)};
  if (kind == Fixture::Bare || kind == Fixture::BareGrab)
    args = {kovtan::testing::binary_dir() + "/tests/mac_helper/mac_helper_bare_window", title, std::to_string(x_pos),
            std::to_string(y_pos)};
  if (kind == Fixture::BareGrab) args.push_back("grab");
  if (kind == Fixture::Plain) args.push_back("plain");
  if (kind == Fixture::LongList) args.push_back("list");
  if (kind == Fixture::NoPing) args.push_back("noping");
  child_ = std::make_unique<process::Child>(args, o);
  lines_ = std::make_unique<LineReader>(child_->stdout_fd());
  auto first = lines_->next(20.0);
  if (!first || first->rfind("ready ", 0) != 0) throw std::runtime_error("the fixture window did not come up");
  xid_ = static_cast<uint32_t>(std::stoul(first->substr(6)));
}

FixtureApp::~FixtureApp() {
  child_->kill();
  child_->wait(5.0);
}

bool FixtureApp::waitFor(const std::string& line, double timeout_s) {
  double end = now_s() + timeout_s;
  for (;;) {
    double left = end - now_s();
    if (left <= 0) return false;
    auto l = lines_->next(left);
    if (!l) return false;
    seen_.push_back(*l);
    if (*l == line) return true;
  }
}

std::optional<std::string> FixtureApp::waitForPrefix(const std::string& prefix, double timeout_s) {
  double end = now_s() + timeout_s;
  for (;;) {
    double left = end - now_s();
    if (left <= 0) return std::nullopt;
    auto l = lines_->next(left);
    if (!l) return std::nullopt;
    seen_.push_back(*l);
    if (l->rfind(prefix, 0) == 0) return l;
  }
}

std::string FixtureApp::last(const std::string& prefix) const {
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
    if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
  return "";
}

std::vector<std::string> FixtureApp::drain() {
  auto more = lines_->drain();
  seen_.insert(seen_.end(), more.begin(), more.end());
  return more;
}

HelperProcess::HelperProcess(const XSession& x, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra_env) {
  process::LaunchOptions o;
  o.in = process::Stdio::Pipe;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Null;
  o.env = x.env(extra_env);
  std::vector<std::string> full = {kovtan::testing::helper_bin()};
  full.insert(full.end(), args.begin(), args.end());
  child_ = std::make_unique<process::Child>(full, o);
  out_ = std::make_unique<LineReader>(child_->stdout_fd());
}

HelperProcess::~HelperProcess() {
  if (!child_->returncode()) {
    child_->kill();
    child_->wait(5.0);
  }
}

bool HelperProcess::endsWithin(double timeout_s) {
  try {
    child_->wait(timeout_s);
    return true;
  } catch (const kovtan::TimeoutError&) {
    return false;
  }
}

Json HelperProcess::send(const std::string& command, double timeout_s) {
  post(command);
  auto reply = out_->next(timeout_s);
  if (!reply) throw std::runtime_error("no reply to " + command.substr(0, 200));
  return json::parse_strict(*reply);
}

void HelperProcess::post(const std::string& command) {
  std::string line = command + "\n";
  if (::write(child_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the helper stopped reading");
}

Json HelperProcess::reply(double timeout_s) {
  auto reply = out_->next(timeout_s);
  if (!reply) throw std::runtime_error("no reply came");
  return json::parse_strict(*reply);
}

std::string utf8(char32_t cp) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(out);
  return out;
}

std::string distinctCharacters(char32_t first, int count, int step) {
  std::string out;
  for (int i = 0; i < count; ++i) out += utf8(first + static_cast<char32_t>(i * step));
  return out;
}

std::string distinctCjk(int count) { return distinctCharacters(0x4E00, count, 3); }

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80 || out.empty())
      out.emplace_back(1, static_cast<char>(c));
    else
      out.back() += static_cast<char>(c);
  }
  return out;
}

ServerHold::ServerHold(const XSession& x) : dpy_(XOpenDisplay(x.display().c_str())) {
  if (!dpy_) throw std::runtime_error("the display does not open");
  XGrabServer(dpy_);
  XSync(dpy_, False);
}

ServerHold::~ServerHold() {
  XUngrabServer(dpy_);
  XCloseDisplay(dpy_);
}

PointerState queryPointer(const XSession& x) {
  PointerState s;
  Display* d = XOpenDisplay(x.display().c_str());
  if (!d) return s;
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &s.x, &s.y, &wx, &wy, &s.mask);
  XCloseDisplay(d);
  return s;
}

namespace {
// A short-lived connection of the test's own to the session's display.
template <typename F>
auto withDisplay(const XSession& x, F&& f) {
  Display* d = XOpenDisplay(x.display().c_str());
  if (!d) throw std::runtime_error("the display does not open");
  auto out = f(d);
  XCloseDisplay(d);
  return out;
}
}  // namespace

std::vector<int> keysDown(const XSession& x) {
  return withDisplay(x, [](Display* d) {
    char map[32] = {};
    XQueryKeymap(d, map);
    std::vector<int> down;
    for (int kc = 0; kc < 256; ++kc)
      if ((map[kc / 8] >> (kc % 8)) & 1) down.push_back(kc);
    return down;
  });
}

unsigned lockedModifiers(const XSession& x) {
  return withDisplay(x, [](Display* d) {
    XkbStateRec st{};
    XkbGetState(d, XkbUseCoreKbd, &st);
    return static_cast<unsigned>(st.locked_mods);
  });
}

void lockModifiers(const XSession& x, unsigned mask, unsigned values) {
  withDisplay(x, [&](Display* d) {
    XkbLockModifiers(d, XkbUseCoreKbd, mask, values);
    XSync(d, False);
    return 0;
  });
}

std::vector<int> keycodesWithoutSymbols(const XSession& x) {
  return withDisplay(x, [](Display* d) {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    std::vector<int> empty;
    for (int kc = lo; map && kc <= hi; ++kc) {
      bool none = true;
      for (int i = 0; i < per; ++i) none = none && map[(kc - lo) * per + i] == NoSymbol;
      if (none) empty.push_back(kc);
    }
    if (map) XFree(map);
    return empty;
  });
}

std::vector<unsigned long> keyboardMapping(const XSession& x) {
  return withDisplay(x, [](Display* d) {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    std::vector<unsigned long> out;
    if (map) out.assign(map, map + (hi - lo + 1) * per);
    if (map) XFree(map);
    return out;
  });
}

void writeRootCardinals(const XSession& x, const char* property, const std::vector<unsigned long>& words) {
  withDisplay(x, [&](Display* d) {
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(words.data()), static_cast<int>(words.size()));
    XSync(d, False);
    return 0;
  });
}

bool waitWindowGone(const XSession& x, uint32_t window, double timeout_s) {
  // Asking after a window that is gone is an error the default handler would end the process for.
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  bool gone = withDisplay(x, [&](Display* d) {
    for (double end = now_s() + timeout_s; now_s() < end; usleep(20000)) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, window, &a)) return true;
    }
    return false;
  });
  XSetErrorHandler(previous);
  return gone;
}

bool keyRepeats(const XSession& x, unsigned long keysym) {
  return withDisplay(x, [&](Display* d) {
    KeyCode kc = XKeysymToKeycode(d, keysym);
    XKeyboardState ks{};
    XGetKeyboardControl(d, &ks);
    return kc != 0 && ((ks.auto_repeats[kc / 8] >> (kc % 8)) & 1) != 0;
  });
}

}  // namespace kovtan::mac_helper::testing
