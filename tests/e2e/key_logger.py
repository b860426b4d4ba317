#!/usr/bin/python3
"""A small window that writes the name of every key it receives to stdout, one
per line: the application a user was typing in when they pressed the capture
shortcut. It prints "ready" once it is mapped."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main():
    window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "key logger")
    window.set_default_size(300, 200)
    window.move(40, 40)

    def on_key(_widget, event):
        print("key " + Gtk.accelerator_name(event.keyval, 0), flush=True)
        return True

    def on_map(_widget, _event):
        print("ready", flush=True)
        return False

    window.connect("key-press-event", on_key)
    window.connect("map-event", on_map)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
