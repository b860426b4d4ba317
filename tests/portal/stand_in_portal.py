#!/usr/bin/python3
"""A stand-in for the desktop's screenshot portal, for the portal tests.

It owns org.freedesktop.portal.Desktop on the bus at --address and answers
Screenshot the way xdg-desktop-portal does: it returns the request object's
path (derived from the caller's unique name and its handle_token) and sends
Response on that object afterwards. --answer chooses the response. Like
the real portals, each request that answers with a picture writes a file of
its own (a copy of --picture, named <picture>-<n><suffix>). The interface
test.StandIn reports how many requests and Close calls arrived. With
--permission it also answers the permission store's Lookup. Prints
"ready" once the name is owned.
"""

import argparse
import os
import shutil
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SCREENSHOT = "org.freedesktop.portal.Screenshot"
REQUEST = "org.freedesktop.portal.Request"
STAND_IN = "test.StandIn"


class Request(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.portal = portal

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.portal.closes += 1
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, answer, picture):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.answer = answer
        self.picture = picture
        self.calls = 0
        self.closes = 0
        self.requests = []

    @dbus.service.method(SCREENSHOT, in_signature="sa{sv}", out_signature="o", sender_keyword="sender")
    def Screenshot(self, parent_window, options, sender=None):
        self.calls += 1
        # A client that asks for a dialog or forgets its token would not work
        # with the real portal either.
        token = options.get("handle_token")
        if token is None or bool(options.get("interactive", True)) or bool(options.get("modal", True)):
            raise dbus.exceptions.DBusException(
                "expected handle_token, interactive=false and modal=false, got %r" % dict(options),
                name="org.freedesktop.DBus.Error.InvalidArgs")
        path = "%s/request/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path, self)
        self.requests.append(request)
        if self.answer == "late":
            GLib.timeout_add(1500, self.respond, request)
        elif self.answer != "never":
            # The answer follows the method's return, as with the real portal.
            GLib.idle_add(self.respond, request)
        return dbus.ObjectPath(path)

    def produce(self):
        """The file of this request: a copy of the picture, or the missing
        picture's own path when there is none to copy."""
        if not self.picture or not os.path.exists(self.picture):
            return self.picture
        stem, suffix = os.path.splitext(self.picture)
        produced = "%s-%d%s" % (stem, self.calls, suffix)
        shutil.copyfile(self.picture, produced)
        return produced

    def respond(self, request):
        if self.answer in ("picture", "late"):
            uri = GLib.filename_to_uri(self.produce(), None)
            request.Response(dbus.UInt32(0), dbus.Dictionary({"uri": uri}, signature="sv"))
            return False
        uri = GLib.filename_to_uri(self.picture, None) if self.picture else None
        if self.answer == "picture":
            request.Response(dbus.UInt32(0), dbus.Dictionary({"uri": uri}, signature="sv"))
        elif self.answer == "cancel":
            request.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
        elif self.answer == "refuse":
            request.Response(dbus.UInt32(2), dbus.Dictionary({}, signature="sv"))
        elif self.answer == "no-uri":
            request.Response(dbus.UInt32(0), dbus.Dictionary({"other": "value"}, signature="sv"))
        return False

    @dbus.service.method(STAND_IN, in_signature="", out_signature="u")
    def Calls(self):
        return dbus.UInt32(self.calls)

    @dbus.service.method(STAND_IN, in_signature="", out_signature="u")
    def Closes(self):
        return dbus.UInt32(self.closes)


class PermissionStore(dbus.service.Object):
    """The permission store's Lookup, as the portal's screenshot question
    leaves it: no table while nobody has answered, else the answer of
    programs outside a sandbox (the empty application id)."""

    def __init__(self, bus, permission):
        super().__init__(bus, "/org/freedesktop/impl/portal/PermissionStore")
        self.permission = permission

    @dbus.service.method("org.freedesktop.impl.portal.PermissionStore", in_signature="ss",
                         out_signature="a{sas}v")
    def Lookup(self, table, ident):
        if table != "screenshot" or ident != "screenshot" or self.permission == "unset":
            raise dbus.exceptions.DBusException("No entry for %s" % ident,
                                                name="org.freedesktop.portal.Error.NotFound")
        return (dbus.Dictionary({"": [self.permission]}, signature="sas"), dbus.Byte(0, variant_level=1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--answer", choices=["picture", "cancel", "refuse", "no-uri", "never", "late"], default="picture")
    parser.add_argument("--picture", help="the file whose URI the answer carries")
    parser.add_argument("--permission", choices=["unset", "yes", "no"],
                        help="also serve the permission store, holding this screenshot answer")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    portal = Portal(bus, args.answer, args.picture)
    name = dbus.service.BusName(PORTAL_NAME, bus, do_not_queue=True)
    if args.permission:
        store = PermissionStore(bus, args.permission)
        store_name = dbus.service.BusName("org.freedesktop.impl.portal.PermissionStore", bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # The bus going away (the test ended it) ends the stand-in too.
    bus.call_on_disconnection(lambda connection: loop.quit())
    loop.run()
    del name, portal


if __name__ == "__main__":
    sys.exit(main())
