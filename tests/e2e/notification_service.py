"""A stand-in freedesktop Notifications service for the tests: owns the name
on the session bus, prints each notification as one JSON line, and clicks
one when told so on its standard input ("click <id>")."""

import json
import sys
import threading

from gi.repository import Gio, GLib

XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>"""

PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"
# --markup: the service says it reads markup in the body, as GNOME Shell does.
CAPABILITIES = ["actions", "body"] + (["body-markup"] if "--markup" in sys.argv else [])
state = {"next": 0, "connection": None}


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "Notify":
        app, _, icon, summary, body, actions, _, _ = params.unpack()
        state["next"] += 1
        print(json.dumps({"id": state["next"], "app": app, "icon": icon, "summary": summary, "body": body,
                          "actions": actions}), flush=True)
        invocation.return_value(GLib.Variant("(u)", (state["next"],)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (CAPABILITIES,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def click(number):
    connection = state["connection"]
    connection.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (number, "default")))
    connection.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (number, 2)))
    return False


def read_commands():
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "click":
            GLib.idle_add(click, int(words[1]))


def on_bus(connection, name):
    state["connection"] = connection
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(PATH, info.interfaces[0], on_call, None, None)


def on_name(connection, name):
    print("serving", flush=True)


def on_lost(connection, name):
    print("name lost", flush=True)
    sys.exit(1)


threading.Thread(target=read_commands, daemon=True).start()
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
