#include "mac_helper/x11/root_words.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kovtan::mac_helper::x11 {

RootWords readRootWords(Display* dpy, unsigned long property) {
  RootWords out;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), property, 0, 4096, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success)
    out.present = type != None;
  if (data && type == XA_CARDINAL && format == 32) {
    const auto* words = reinterpret_cast<const unsigned long*>(data);
    out.words.assign(words, words + n);
  }
  if (data) XFree(data);
  return out;
}

void writeRootWords(Display* dpy, unsigned long property, const std::vector<unsigned long>& words) {
  Window root = DefaultRootWindow(dpy);
  if (words.empty())
    XDeleteProperty(dpy, root, property);
  else
    XChangeProperty(dpy, root, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(words.data()), static_cast<int>(words.size()));
}

}  // namespace kovtan::mac_helper::x11
