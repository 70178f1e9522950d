// A window made with Xlib alone, as programs of older toolkits make them: it offers no window-manager
// protocol (so it cannot be pinged), takes the keyboard focus when clicked, and turns each key press into
// text with XLookupString when it gets round to the event. It reports on stdout, one line per event:
//   ready <xid> | text <everything typed so far> | scroll
// Arguments: title x y [grab]. With "grab" it holds the keyboard grabbed from before "ready" on, as a
// program may while it shows a menu or a dialog of its own: every key event then comes to it, wherever the
// focus is.
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unicode/unistr.h>

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void dropLastCharacter(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

// The character a keysym stands for: Latin-1 keysyms are their own code points, Unicode keysyms carry theirs.
unsigned long codePointOf(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return sym;
  if ((sym & 0xff000000UL) == 0x01000000UL) return sym & 0x00ffffffUL;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const std::string title = argv[1];
  const bool grab = argc > 4 && std::string(argv[4]) == "grab";
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), std::atoi(argv[2]), std::atoi(argv[3]), 360, 260, 0,
                                   BlackPixel(dpy, DefaultScreen(dpy)), WhitePixel(dpy, DefaultScreen(dpy)));
  XStoreName(dpy, win, title.c_str());
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  long pid = static_cast<long>(::getpid());
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XClassHint hint{const_cast<char*>("bare"), const_cast<char*>("BareWindow")};
  XSetClassHint(dpy, win, &hint);
  XSelectInput(dpy, win, KeyPressMask | ButtonPressMask | StructureNotifyMask);
  XMapWindow(dpy, win);

  std::string text;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) {
      // Another client may hold the keyboard for a moment (a toolkit taking the focus): try for 5 s.
      for (int i = 0; grab && i < 250; ++i) {
        if (XGrabKeyboard(dpy, win, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) break;
        usleep(20000);
      }
      say("ready " + std::to_string(win));
    } else if (ev.type == ButtonPress) {
      if (ev.xbutton.button == 4 || ev.xbutton.button == 5) {
        say("scroll");
      } else {
        XSetInputFocus(dpy, win, RevertToParent, ev.xbutton.time);
      }
    } else if (ev.type == KeyPress) {
      KeySym sym = NoSymbol;
      char buf[64];
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      if (sym == XK_BackSpace) {
        dropLastCharacter(text);
      } else if (unsigned long cp = codePointOf(sym)) {
        icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(text);
      } else {
        continue;
      }
      say("text " + text);
    } else if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
    }
  }
}
