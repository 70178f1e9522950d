// Whether a window has read the input events sent to it so far. A window that offers _NET_WM_PING (itself or
// its nearest ancestor that does) is pinged after the events; its client answers a ping only once it has
// handled every event queued before it, so an answer covers them all. A window that offers no ping can
// never tell; a window that no longer exists has nothing left to read.
// This is the connection's only reader of events: keyboard mapping changes are taken in here too (so that
// the connection's own view of the keymap stays current), top-level windows closing are noted (a waiter may
// go on), and everything else is dropped.
// Thread-safety: none; one per display connection, used from the helper's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type
typedef union _XEvent XEvent;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::x11 {

class ReadReceipts {
 public:
  struct Options {
    // A ping unanswered this long is sent again (a client may drop one, for instance while it starts).
    double reask_s = 2.0;
    // The longest single wait for an event, so that callers look at the clock and at a stop this often.
    double poll_s = 0.02;
    // The longest `waitForNews` waits without news.
    double settle_s = 0.25;
  };

  explicit ReadReceipts(Display* dpy, Options options);
  ReadReceipts(Display* dpy) : ReadReceipts(dpy, Options{}) {}
  ReadReceipts(const ReadReceipts&) = delete;
  ReadReceipts& operator=(const ReadReceipts&) = delete;

  // The events requested so far on this connection went to `window`: returns the mark that stands for them
  // and makes sure a ping covering it is on its way. 0 (and nothing sent) for no window.
  uint64_t sent(unsigned long window);
  // Whether `window` has read everything up to `mark`: it answered a ping sent after it, or it is gone.
  bool read(unsigned long window, uint64_t mark);
  // Whether `window` exists and can answer pings.
  bool canAnswer(unsigned long window);
  bool exists(unsigned long window);
  // Waits for an event until `until_s` (seconds on kovtan::clock()'s monotonic clock), at most `poll_s`,
  // takes in what came, and pings again windows whose ping went unanswered too long.
  void wait(double until_s);
  // Waits until a window answers or closes (what may let a caller go on), `until_s`, or `stop` answers
  // true; at most `settle_s`, for what comes without notice (a window inside another one closing).
  void waitForNews(double until_s, const std::function<bool()>& stop);
  // Takes in what has arrived, without waiting.
  void pump();
  // Counts keyboard mapping changes seen, so a copy of the keymap can tell it is stale.
  uint64_t mappingChanges() const { return mappingChanges_; }

 private:
  struct Receiver {
    bool resolved = false;
    unsigned long pingWindow = 0;  // 0: it cannot answer
    uint64_t latest = 0;           // the last mark sent to it
    uint64_t confirmed = 0;        // every mark up to this one has been read
    std::map<unsigned long, uint64_t> asked;  // pings in flight: token -> the mark it covers
    double askedAt_s = 0;          // when the last ping went out
  };

  Receiver& receiver(unsigned long window);
  unsigned long pingTarget(unsigned long window);
  bool protocolsHavePing(unsigned long window);
  void ping(Receiver& r);
  void take(XEvent& ev);

  Display* dpy_;
  Options options_;
  std::map<unsigned long, Receiver> receivers_;
  uint64_t marks_ = 0;
  unsigned long nextToken_;
  bool listening_ = false;
  unsigned long wmProtocols_ = 0, netWmPing_ = 0;
  uint64_t mappingChanges_ = 0;
  uint64_t news_ = 0;  // answers and closed windows taken in
};

}  // namespace kovtan::mac_helper::x11
