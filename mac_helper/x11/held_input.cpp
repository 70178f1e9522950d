#include "mac_helper/x11/held_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kovtan::mac_helper::x11 {
namespace {

bool repeats(Display* dpy, unsigned keycode) {
  XKeyboardState ks{};
  XGetKeyboardControl(dpy, &ks);
  return (ks.auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
}

void setRepeat(Display* dpy, unsigned keycode, bool on) {
  XKeyboardControl kc{};
  kc.key = static_cast<int>(keycode);
  kc.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &kc);
}

}  // namespace

void HeldInput::pressKey(unsigned keycode, bool holds) {
  if (!keys_.count(keycode)) {
    // Switched off before the press reaches the server, so not even the first repeat can come.
    bool restore = holds && repeats(dpy_, keycode);
    if (restore) setRepeat(dpy_, keycode, false);
    keys_[keycode] = restore;
  }
  XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime);
}

void HeldInput::releaseKey(unsigned keycode) {
  XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
  auto it = keys_.find(keycode);
  if (it == keys_.end()) return;
  if (it->second) setRepeat(dpy_, keycode, true);
  keys_.erase(it);
}

void HeldInput::pressButton(unsigned button) {
  buttons_.insert(button);
  XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
}

void HeldInput::releaseButton(unsigned button) {
  XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  buttons_.erase(button);
}

void HeldInput::releaseAll() {
  if (keys_.empty() && buttons_.empty()) return;
  while (!buttons_.empty()) releaseButton(*buttons_.begin());
  while (!keys_.empty()) releaseKey(keys_.begin()->first);
  XSync(dpy_, False);
}

LocksOff::LocksOff(Display* dpy, unsigned locks) : dpy_(dpy) {
  XkbStateRec st{};
  if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return;
  wasLocked_ = st.locked_mods & locks;
  if (wasLocked_) XkbLockModifiers(dpy_, XkbUseCoreKbd, wasLocked_, 0);
}

LocksOff::~LocksOff() {
  // The key events before this request were made with the locks off; later ones see them as they were.
  if (wasLocked_) XkbLockModifiers(dpy_, XkbUseCoreKbd, wasLocked_, wasLocked_);
}

unsigned lockModifierMask(Display* dpy) { return LockMask | XkbKeysymToModifiers(dpy, XK_Num_Lock); }

}  // namespace kovtan::mac_helper::x11
