// Holds the X server grabbed for as long as it lives: no other client's requests are carried out
// meanwhile, so what the holder reads and then changes is one step for every client. Ends with every
// request made under it carried out. Never wait on another client while holding one.
#pragma once

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::x11 {

class ServerGrab {
 public:
  explicit ServerGrab(Display* dpy);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* dpy_;
};

}  // namespace kovtan::mac_helper::x11
