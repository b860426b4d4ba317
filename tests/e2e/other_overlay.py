#!/usr/bin/python3
"""Another screenshot tool's overlay: a window over the whole screen that
takes the keyboard and the pointer while it is open, as Flameshot's does.
Prints "grabbed" once it holds both; ends on SIGTERM."""

import signal

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    window = Gtk.Window(type=Gtk.WindowType.POPUP)
    screen = window.get_screen()
    window.move(0, 0)
    window.set_default_size(screen.get_width(), screen.get_height())

    def grab(_widget, _event):
        seat = Gdk.Display.get_default().get_default_seat()
        for _ in range(100):
            if seat.grab(window.get_window(), Gdk.SeatCapabilities.ALL, True, None, None, None) == \
                    Gdk.GrabStatus.SUCCESS:
                print("grabbed", flush=True)
                return False
            GLib.usleep(20000)
        print("not grabbed", flush=True)
        return False

    window.connect("map-event", grab)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
