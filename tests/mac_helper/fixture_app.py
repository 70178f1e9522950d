#!/usr/bin/python3
"""A small GTK window the desktop helper is tested on. It reports what happens to it on stdout, one line
per event, so a test can tell what the window really received:
  ready <xid> | clicked | entry <text> | check <0|1> | saw <event>
Arguments: title x y [kind]. Kinds: "plain", an empty window that only reports the events it sees; "list", a
window holding one scrolled list of 9000 rows; "noping", the usual widgets in a window that does not offer to
answer the window manager's pings (as older toolkits do not)."""
import ctypes
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401


def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def drop_ping_protocol(xid):
    """Leaves only WM_DELETE_WINDOW in the window's WM_PROTOCOLS, through a connection of our own."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSetWMProtocols.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    protocols = (ctypes.c_ulong * 1)(x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0))
    x11.XSetWMProtocols(dpy, xid, protocols, 1)
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


def long_list():
    scroller = Gtk.ScrolledWindow()
    rows = Gtk.ListBox()
    for i in range(9000):
        rows.add(Gtk.Label(label="Row %d" % i))
    scroller.add(rows)
    return scroller


def main():
    title, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    kind = sys.argv[4] if len(sys.argv) > 4 else ""
    plain = kind == "plain"
    win = Gtk.Window(title=title)
    win.set_default_size(360, 260)
    win.move(x, y)
    win.connect("destroy", Gtk.main_quit)
    win.add_events(Gdk.EventMask.SCROLL_MASK)
    for signal in ("key-press-event", "button-press-event", "scroll-event"):
        win.connect(signal, lambda _w, _e, s=signal: say("saw", s) and False)

    if kind == "list":
        win.add(long_list())
    elif not plain:
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        button = Gtk.Button(label="Click me")

        def on_click(b):
            b.set_label("Clicked")
            say("clicked")

        button.connect("clicked", on_click)
        entry = Gtk.Entry()
        entry.connect("changed", lambda e: say("entry", e.get_text()))
        check = Gtk.CheckButton(label="Remember")
        check.connect("toggled", lambda c: say("check", int(c.get_active())))
        secret = Gtk.Entry()
        secret.set_visibility(False)
        later = Gtk.Button(label="Later")
        later.set_sensitive(False)
        for w in (button, entry, check, secret, later):
            box.pack_start(w, False, False, 0)
        win.add(box)

    def on_map(_w, _e):
        if kind == "noping":
            drop_ping_protocol(win.get_window().get_xid())
        say("ready", win.get_window().get_xid())
        return False

    win.connect("map-event", on_map)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
