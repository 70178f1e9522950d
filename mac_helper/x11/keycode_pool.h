// Keycodes the helper borrows to type characters the keyboard lacks. The pool is every keycode of the server
// that carries no symbol at all when the helper starts. A character is mapped onto a keycode once and typed
// on it for as long as it stays mapped.
//
// A client translates a key event with the mapping the keycode has when it gets round to the event, not
// when the event was made; a client that lags (busy, or stopped) would read a re-mapped keycode as another
// character. So a keycode takes a new character only once its last events are known to have been read:
// after they reached the server (a round trip) the window that received them has answered a ping sent
// after them, or, for a window that cannot answer pings, the keycode has been left alone for the grace
// period. A window that can answer but does not (it is stuck) is waited for longer, then treated alike.
// While no keycode is free, typing waits. At the end the keycodes are given back (no symbol) by the same
// rule, so the last characters are not lost either.
//
// Thread-safety: none; one pool per display connection, the only reader of that connection's events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace kovtan::mac_helper::x11 {

class KeycodePool {
 public:
  struct Options {
    // How long a keycode must be left alone before it takes another character when the window its events
    // went to cannot say it has read them: a client stalled for less than this still reads them right.
    double grace_s = 2.0;
    // How long a window that offers to answer pings is waited for: it answers as soon as it has caught up,
    // so only a stuck one makes typing wait this long.
    double answer_wait_s = 10.0;
    // How often a wait looks at the clock and at `interrupted` when nothing arrives.
    double poll_s = 0.02;
  };

  KeycodePool(Display* dpy, Options options);
  // Gives the keycodes back (waiting as described above).
  ~KeycodePool();
  KeycodePool(const KeycodePool&) = delete;
  KeycodePool& operator=(const KeycodePool&) = delete;

  bool borrowed(unsigned keycode) const;
  // The keycode that types `keysym`: the one it is mapped to, or a free one mapped to it now. The keycode is
  // held for the caller until `used`. Waits while no keycode is free; 0 when the pool has none at all, when
  // the caller holds every one, or when `interrupted` answers true during the wait.
  unsigned acquire(unsigned long keysym, const std::function<bool()>& interrupted);
  // The events on `keycode` have reached the server (the caller has waited for it), aimed at `window`
  // (0: no client receives them).
  void used(unsigned keycode, unsigned long window);
  // Waits (at most the grace period) until every mapped keycode is free, and gives them all back.
  void giveBack();

 private:
  struct Slot {
    unsigned keycode = 0;
    unsigned long keysym = 0;  // 0: carries nothing of ours
    bool held = false;         // acquired and not yet used
    uint64_t seq = 0;          // the use that last sent events on it
    double usedAt_s = 0;
    unsigned long window = 0;
  };
  // A window key events went to: where its pings go, and what it has confirmed reading.
  struct Receiver {
    bool resolved = false;
    unsigned long pingWindow = 0;  // 0: it cannot answer pings
    uint64_t confirmed = 0;        // every use up to this one has been read
    uint64_t pingSeq = 0;          // the use the ping in flight covers (0: none in flight)
    unsigned long pingToken = 0;
    double pingSentAt_s = 0;
  };

  bool isFree(const Slot& s, double now_s);
  // How long after its last use a slot frees without an answer.
  double idleLimit(const Slot& s);
  std::optional<std::size_t> pickFree();
  bool stillEmpty(unsigned keycode);
  bool mappedTo(unsigned keycode, unsigned long keysym);
  void ping(unsigned long window);
  void pingWaiting();
  unsigned long pingTarget(unsigned long window);
  bool protocolsHavePing(unsigned long window);
  // Takes in every event that has arrived (ping answers; the rest is dropped).
  void pump();
  void take(const XEvent& ev);
  // Waits for an event, at most until the earliest time a keycode frees by the grace period or `poll_s`.
  void waitForEvents();
  void listen(bool on);

  Display* dpy_;
  Options options_;
  std::vector<Slot> slots_;
  std::unordered_map<unsigned long, std::size_t> bySym_;
  std::map<unsigned long, Receiver> receivers_;
  uint64_t seq_ = 0;
  unsigned long nextToken_;
  bool listening_ = false;
  unsigned long wmProtocols_ = 0, netWmPing_ = 0;
};

}  // namespace kovtan::mac_helper::x11
