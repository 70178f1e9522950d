#include "mac_helper/x11/helper_presence.h"

#include <X11/Xlib.h>

#include <cstring>

namespace kovtan::mac_helper::x11 {

HelperPresence::HelperPresence(Display* dpy, const std::function<bool(unsigned long)>& named) : dpy_(dpy) {
  Window root = DefaultRootWindow(dpy_);
  window_ = XCreateWindow(dpy_, root, -100, -100, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  for (unsigned n = 1;; ++n) {
    Atom a = XInternAtom(dpy_, (std::string(kPresencePrefix) + std::to_string(n)).c_str(), False);
    if (a == None) break;
    if (XGetSelectionOwner(dpy_, a) != None || (named && named(a))) continue;
    XSetSelectionOwner(dpy_, a, window_, CurrentTime);
    id_ = a;
    number_ = n;
    isPresence_[a] = true;
    break;
  }
}

HelperPresence::~HelperPresence() {
  if (window_) XDestroyWindow(dpy_, window_);
}

bool HelperPresence::alive(unsigned long id) {
  if (!id) return false;
  if (id == id_) return true;
  auto known = isPresence_.find(id);
  if (known == isPresence_.end()) {
    // Anything else a record may name (an atom another program owns, or no atom at all) is no helper.
    char* name = XGetAtomName(dpy_, id);
    const bool presence = name && std::strncmp(name, kPresencePrefix, std::strlen(kPresencePrefix)) == 0;
    if (name) XFree(name);
    known = isPresence_.emplace(id, presence).first;
  }
  return known->second && XGetSelectionOwner(dpy_, id) != None;
}

bool HelperPresence::numberAlive(Display* dpy, const std::string& number) {
  Atom a = XInternAtom(dpy, (std::string(kPresencePrefix) + number).c_str(), True);
  return a != None && XGetSelectionOwner(dpy, a) != None;
}

bool keyboardGrabbedElsewhere(Display* dpy, unsigned long unmappedWindow) {
  const int status = XGrabKeyboard(dpy, unmappedWindow, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);  // not expected of an unmapped window
  return status == AlreadyGrabbed || status == GrabFrozen;
}

}  // namespace kovtan::mac_helper::x11
