#!/usr/bin/python3
"""A small GTK window the desktop helper is tested on. It reports what happens to it on stdout, one line
per event, so a test can tell what the window really received:
  ready <xid> | clicked | entry <text> | check <0|1> | saw <event>
Arguments: title x y [plain]; "plain" builds an empty window that only reports the events it sees."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401


def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def main():
    title, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    plain = len(sys.argv) > 4 and sys.argv[4] == "plain"
    win = Gtk.Window(title=title)
    win.set_default_size(360, 260)
    win.move(x, y)
    win.connect("destroy", Gtk.main_quit)
    win.add_events(Gdk.EventMask.SCROLL_MASK)
    for signal in ("key-press-event", "button-press-event", "scroll-event"):
        win.connect(signal, lambda _w, _e, s=signal: say("saw", s) and False)

    if not plain:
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
        say("ready", win.get_window().get_xid())
        return False

    win.connect("map-event", on_map)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
