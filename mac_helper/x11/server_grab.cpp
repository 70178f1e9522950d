#include "mac_helper/x11/server_grab.h"

#include <X11/Xlib.h>

namespace kovtan::mac_helper::x11 {

ServerGrab::ServerGrab(Display* dpy) : dpy_(dpy) {
  XGrabServer(dpy_);
  // Every event the server sent before the grab is in by now.
  XSync(dpy_, False);
}

ServerGrab::~ServerGrab() {
  XUngrabServer(dpy_);
  XSync(dpy_, False);
}

}  // namespace kovtan::mac_helper::x11
