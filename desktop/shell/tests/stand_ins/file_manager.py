"""A stand-in file manager on a given bus: owns org.freedesktop.FileManager1, appends each
ShowItems call to a record file as one JSON line (the URIs, the startup id and each URI's path
as GIO decodes it), and answers it, or never answers with "silent". Prints "ready" once the
name is owned.
    /usr/bin/python3 file_manager.py <bus address> <record file> [silent]
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""

address, record = sys.argv[1], sys.argv[2]
silent = len(sys.argv) > 3 and sys.argv[3] == "silent"
flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
         | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
held = []


def on_call(conn, sender, path, iface, method, params, invocation):
    uris, startup = params.unpack()
    with open(record, "a", encoding="utf-8") as f:
        f.write(json.dumps({"method": method, "uris": uris, "startup": startup,
                            "paths": [Gio.File.new_for_uri(u).get_path() for u in uris]}) + "\n")
    if silent:
        held.append(invocation)  # kept, never answered
    else:
        invocation.return_value(None)


info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/org/freedesktop/FileManager1", info.interfaces[0], on_call, None, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "RequestName", GLib.Variant("(su)", ("org.freedesktop.FileManager1", 4)),
              None, Gio.DBusCallFlags.NONE, 10000, None)
print("ready", flush=True)
# Ends with its bus, or when the test closes standard input.
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  lambda *a: loop.quit())
bus.connect("closed", lambda *a: loop.quit())
loop = GLib.MainLoop()
loop.run()
