"""A stand-in tray host on a private session bus: owns the StatusNotifierWatcher name, takes
the program's icon, reads its title and menu as a tray host does, and chooses "quit" while a
scripted viewer's session runs (hosting through the embedded server, a screen on Xvfb), which
is told "Host stopped sharing".
    run_in_netns.sh dbus-run-session -- /usr/bin/python3 tray_host.py <quorvane>
"""
import asyncio
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import websockets

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""

program = sys.argv[1]
home = tempfile.mkdtemp(prefix="quorvane-tray-")
SIGNAL_URL = "ws://localhost:3000/ws"
display = 160
while os.path.exists(f"/tmp/.X11-unix/X{display}") or os.path.exists(f"/tmp/.X{display}-lock"):
    display += 1
xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(600):
    if os.path.exists(f"/tmp/.X11-unix/X{display}"):
        break
    time.sleep(0.1)
env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, XDG_DATA_HOME=home + "/data",
           XDG_CONFIG_HOME=home + "/config", QUORVANE_WEBVIEW_HEADLESS="1",
           QUORVANE_SIGNAL_URL=SIGNAL_URL, QUORVANE_LOG="info", DISPLAY=f":{display}")
# An unattended password admits a "pin" viewer without asking anyone.
DEVICE_ID, PIN = "314159265", "abc234"
os.makedirs(home + "/.quorvane", mode=0o700)
with open(home + "/.quorvane/identity.json", "w", encoding="utf-8") as f:
    json.dump({"device_id": DEVICE_ID, "pin": PIN, "unattended_password": "tray-test-pass",
               "device_key": "0123456789abcdef0123456789abcdef", "account_secret": None}, f)


class ScriptedViewer(threading.Thread):
    """Asks for a session until the host admits it and offers, then waits for its end."""

    def __init__(self):
        super().__init__(daemon=True)
        self.offered = threading.Event()
        self.ended = threading.Event()
        self.end_reason = None
        self.log = []

    def run(self):
        asyncio.run(self.main())

    async def main(self):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not self.ended.is_set():
            try:
                async with websockets.connect(SIGNAL_URL) as ws:
                    await ws.send(json.dumps({"type": "ConnectToHost", "payload": {
                        "target_id": DEVICE_ID, "pin": "", "auth_kind": "pin",
                        "caller_name": "Tray Viewer"}}))
                    async for text in ws:
                        m = json.loads(text)
                        self.log.append(m["type"])
                        if m["type"] == "Error":
                            break  # the host is not registered yet
                        if m["type"] == "Offer":
                            self.offered.set()
                        if m["type"] == "EndSession":
                            self.end_reason = m["payload"].get("reason")
                            self.ended.set()
                            return
            except (OSError, websockets.WebSocketException) as e:
                self.log.append(repr(e))
            await asyncio.sleep(0.5)
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
loop = GLib.MainLoop()
registered = {}


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        registered["service"] = params.unpack()[0]
        registered["sender"] = sender
        loop.quit()
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    return GLib.Variant("b", True) if prop == "IsStatusNotifierHostRegistered" else GLib.Variant("i", 0)


info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
              None, Gio.DBusCallFlags.NONE, 5000, None)

child = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
GLib.timeout_add_seconds(150, loop.quit)
loop.run()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


try:
    check("service" in registered, "the program registers its icon")
    item = Gio.DBusProxy.new_sync(bus, Gio.DBusProxyFlags.NONE, None, registered["sender"],
                                  "/StatusNotifierItem", "org.kde.StatusNotifierItem", None)
    title = item.get_cached_property("Title").unpack()
    check(re.fullmatch("Quorvane \u00b7 Device \\d{3} \\d{3} \\d{3} \u00b7 ready for connections",
                       title) is not None, "title: " + title)
    check(item.get_cached_property("ToolTip").unpack()[2] == title, "the tooltip is the title")
    menu_path = item.get_cached_property("Menu").unpack()
    menu = Gio.DBusProxy.new_sync(bus, Gio.DBusProxyFlags.NONE, None, registered["sender"],
                                  menu_path, "com.canonical.dbusmenu", None)
    _, (root, _, kids) = menu.call_sync("GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                                        Gio.DBusCallFlags.NONE, 5000, None).unpack()
    entries = [(i, p.get("label"), p.get("enabled"), p.get("type")) for (i, p, _) in kids]
    ident = json.load(open(home + "/.quorvane/identity.json"))
    d = ident["device_id"]
    grouped = f"{d[0:3]} {d[3:6]} {d[6:9]}"
    check(entries == [(1, "Device " + grouped, False, None), (2, None, None, "separator"),
                      (3, "Show Quorvane", True, None), (4, "Quit Quorvane", True, None)],
          "menu: " + repr(entries))
    check(grouped in title, "the title names the device ID")
    # The disabled status line cannot be chosen; "show" and a middle click show the window.
    for entry in (1, 3):
        menu.call_sync("Event", GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)),
                       Gio.DBusCallFlags.NONE, 5000, None)
    item.call_sync("SecondaryActivate", GLib.Variant("(ii)", (0, 0)), Gio.DBusCallFlags.NONE, 5000, None)
    check(child.poll() is None, "the program runs on")
    viewer = ScriptedViewer()
    viewer.start()
    check(viewer.offered.wait(150), "the viewer's session offers: " + repr(viewer.log))
    menu.call_sync("Event", GLib.Variant("(isvu)", (4, "clicked", GLib.Variant("i", 0), 0)),
                   Gio.DBusCallFlags.NONE, 5000, None)
    code = child.wait(timeout=60)
    check(code == 0, f"quit exits 0, not {code}")
    check(viewer.ended.wait(30), "the viewer is told its session ended: " + repr(viewer.log))
    check(viewer.end_reason == "Host stopped sharing", f"the reason: {viewer.end_reason!r}")
    output = child.stdout.read().decode(errors="replace")
    check(ident["pin"] not in output, "no PIN on standard output")
except Exception as e:  # noqa: BLE001 - any fault fails the test with its text
    failures.append(repr(e))
finally:
    if child.poll() is None:
        child.kill()
        child.wait()
    xvfb.terminate()
    xvfb.wait()

if failures:
    print("tray e2e failed:", *failures, sep="\n  ")
    sys.exit(1)
print("tray e2e passed; the viewer got", viewer.log)
