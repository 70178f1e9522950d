// Keys and buttons the helper holds down on the X server, and the keyboard settings it changes for its own
// key events. Every press goes through `HeldInput`, so that whatever is still down when the session ends is
// let go of; a key held across commands has its per-key auto-repeat switched off while it is down (the
// target sees one press, however long it is held) and put back as it was on release. `LocksOff` switches
// the lock modifiers (Caps Lock, Num Lock) off around the helper's own key events and puts them back, so
// what a key types does not depend on the keyboard's lock state. Thread-safety: none; one per connection.
#pragma once

#include <map>
#include <set>

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::x11 {

class HeldInput {
 public:
  explicit HeldInput(Display* dpy) : dpy_(dpy) {}
  ~HeldInput() { releaseAll(); }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  // Presses a key; `holds` = it may stay down beyond this request (then it does not auto-repeat).
  void pressKey(unsigned keycode, bool holds);
  void releaseKey(unsigned keycode);
  void pressButton(unsigned button);
  void releaseButton(unsigned button);
  // Lets go of every key and button still down, puts auto-repeat back, and waits for the server.
  void releaseAll();

 private:
  Display* dpy_;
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
