// Keys and buttons the helper holds down on the X server, and the keyboard settings it changes for its own
// key events. Every press goes through `HeldInput`, so that whatever is still down when the session ends is
// let go of; a key held across commands has its per-key auto-repeat switched off while it is down (the
// target sees one press, however long it is held) and put back as it was on release. `LocksOff` switches
// the lock modifiers (Caps Lock, Num Lock) off around the helper's own key events and puts them back, so
// what a key types does not depend on the keyboard's lock state.
// What is down is also written, before each press reaches the server, to a root-window property of the
// helper's own (`_KOVTAN_HELD_INPUT_<n>`, n its presence number, helper_presence.h): a helper that is killed
// cannot let go of anything, so the next helper to start lets go of what a dead one's record lists.
// Thread-safety: none; one per connection. `anyDown` may be read from any thread.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::x11 {

class HeldInput {
 public:
  // `number`: the helper's presence number, which names its record.
  HeldInput(Display* dpy, unsigned number);
  ~HeldInput() { releaseAll(); }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  // Presses a key; `holds` = it may stay down beyond this request (then it does not auto-repeat).
  void pressKey(unsigned keycode, bool holds);
  void releaseKey(unsigned keycode);
  void pressButton(unsigned button);
  void releaseButton(unsigned button);
  // Presses and releases `button` `count` times (wheel clicks), listed in the record meanwhile: the process
  // may end between a press that has gone out and its release.
  void click(unsigned button, long long count);
  // Lets go of every key and button still down, puts auto-repeat back, and waits for the server.
  void releaseAll();
  // Whether a key or button of ours is down. (A release may still be on its way: should the process end
  // before it is sent, the record, sent after it, still lists the key for the next helper.)
  bool anyDown() const { return anyDown_.load(); }

  // The caller holds the server grabbed: lets go of what the records of helpers that have ended list
  // (except what a live helper holds too), switches auto-repeat back on where they switched it off, and
  // removes their records.
  static void releaseWhatEndedHelpersHeld(Display* dpy);

 private:
  void record();

  Display* dpy_;
  unsigned long recordAtom_ = 0;
  std::atomic<bool> anyDown_{false};
  std::map<unsigned, bool> keys_;  // keycode down -> its auto-repeat must be switched back on at release
  std::set<unsigned> buttons_;
};

class LocksOff {
 public:
  // `locks`: the modifier mask of the lock modifiers to switch off while this lives.
  LocksOff(Display* dpy, unsigned locks);
  ~LocksOff();
  LocksOff(const LocksOff&) = delete;
  LocksOff& operator=(const LocksOff&) = delete;

 private:
  Display* dpy_;
  unsigned wasLocked_ = 0;
};

// The modifier mask of Caps Lock's Lock modifier and of whichever modifier Num Lock sets on this server.
unsigned lockModifierMask(Display* dpy);

}  // namespace kovtan::mac_helper::x11
