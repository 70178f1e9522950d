// Test harness for the helper on a real X server: a private Xvfb on a free display number (and, when asked,
// a private D-Bus session with the accessibility bus), the GTK fixture windows, helper processes, and
// line reading with a deadline. Everything started here is stopped by the destructors.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::testing {

// The helper's answer to a command aimed at its caller's windows (Kovtan's own).
inline constexpr const char* kSelf = "The agent cannot drive Kovtan itself.";

// One desktop command line: {"c": c, ...args}.
std::string cmd(const char* c, std::initializer_list<std::pair<const char*, Json>> args = {});

// Reads whole lines from a pipe; nullopt when the deadline passes or the pipe ends first.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next(double timeout_s = 10.0);
  // Lines that are already waiting (none: empty), without blocking beyond `grace_s`.
  std::vector<std::string> drain(double grace_s = 0.2);

 private:
  int fd_;
  std::string buf_;
};

class XSession {
 public:
  // with_bus: also a private session bus, so applications can take part in Accessibility.
  explicit XSession(bool with_bus = false);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  // The environment of a child on this display (and bus); extra entries override.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const;

 private:
  std::unique_ptr<process::Child> xvfb_;
  std::unique_ptr<process::Child> bus_;
  std::string display_;
  std::string bus_address_;
};

// What a fixture window holds: the usual widgets (button, entry, check box, secret entry, disabled button),
// nothing (it only reports the events it receives), one scrolled list of 9000 rows, or the usual widgets in
// a window that does not offer to answer pings; or a window of Xlib alone (bare_window.cpp), which cannot be
// pinged and reports its text as "text <typed so far>" where the GTK entry reports "entry <text>".
// BareGrab: the bare window holding the keyboard grabbed from its start.
enum class Fixture { Widgets, Plain, LongList, NoPing, Bare, BareGrab };

// One fixture window: title at (x, y).
class FixtureApp {
 public:
  FixtureApp(const XSession& x, const std::string& title, int x_pos, int y_pos, Fixture kind = Fixture::Widgets,
             const std::map<std::string, std::string>& extra_env = {});
  ~FixtureApp();
  uint32_t xid() const { return xid_; }
  int pid() const { return child_->pid(); }
  // Waits for a line the app writes.
  bool waitFor(const std::string& line, double timeout_s = 10.0);
  // Waits for a line that starts with `prefix` and returns it; nullopt when none comes in time.
  std::optional<std::string> waitForPrefix(const std::string& prefix, double timeout_s = 10.0);
  std::vector<std::string> seen() const { return seen_; }
  std::vector<std::string> drain();
  // The text of the last line seen that starts with `prefix` ("entry " or "text "), "" when none.
  std::string last(const std::string& prefix) const;

 private:
  std::unique_ptr<process::Child> child_;
  std::unique_ptr<LineReader> lines_;
  std::vector<std::string> seen_;
  uint32_t xid_ = 0;
};

// A helper process: args after the program name.
class HelperProcess {
 public:
  HelperProcess(const XSession& x, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env = {});
  ~HelperProcess();
  std::optional<std::string> line(double timeout_s = 10.0) { return out_->next(timeout_s); }
  // Sends one desktop command and returns its parsed reply.
  Json send(const std::string& command, double timeout_s = 15.0);
  // Sends one desktop command without waiting; reply() reads its answer later.
  void post(const std::string& command);
  Json reply(double timeout_s = 15.0);
  void closeInput() { child_->close_stdin(); }
  int wait(double timeout_s = 10.0) { return child_->wait(timeout_s); }
  // Whether the helper ends within `timeout_s`.
  bool endsWithin(double timeout_s);
  int pid() const { return child_->pid(); }

 private:
  std::unique_ptr<process::Child> child_;
  std::unique_ptr<LineReader> out_;
};

// UTF-8 of one code point.
std::string utf8(char32_t cp);
// `count` distinct characters from `first` on, `step` code points apart.
std::string distinctCharacters(char32_t first, int count, int step = 1);
// `count` distinct CJK ideographs (none of them on any keyboard of the server).
std::string distinctCjk(int count);
std::size_t codePoints(const std::string& s);
// The code points of a UTF-8 text, one string each.
std::vector<std::string> characters(const std::string& s);

// Holds the display's server grabbed while it lives, as a client may (and then be stopped): the server
// answers no other client meanwhile.
class ServerHold {
 public:
  explicit ServerHold(const XSession& x);
  ~ServerHold();
  ServerHold(const ServerHold&) = delete;
  ServerHold& operator=(const ServerHold&) = delete;

 private:
  Display* dpy_;
};

// Reads the pointer's button and modifier state on a display.
struct PointerState {
  int x = 0, y = 0;
  unsigned mask = 0;
};
PointerState queryPointer(const XSession& x);

// The keyboard as the server sees it: keycodes down now (XQueryKeymap), locked modifiers, and the keycodes
// that carry no symbol at all.
std::vector<int> keysDown(const XSession& x);
unsigned lockedModifiers(const XSession& x);
void lockModifiers(const XSession& x, unsigned mask, unsigned values);
std::vector<int> keycodesWithoutSymbols(const XSession& x);
// Every keycode's symbols, as a client reads the keymap.
std::vector<unsigned long> keyboardMapping(const XSession& x);
// Replaces a root-window property with CARDINAL words, as any client may.
void writeRootCardinals(const XSession& x, const char* property, const std::vector<unsigned long>& words);
// Waits until the server no longer has the window (its client has gone); false when it still does in time.
bool waitWindowGone(const XSession& x, uint32_t window, double timeout_s = 5.0);
// Whether the key that types `keysym` auto-repeats (its per-key setting).
bool keyRepeats(const XSession& x, unsigned long keysym);

}  // namespace kovtan::mac_helper::testing
