"""Scenarios on the input and control channels: injection on the recorder's window, rights,
the pointer, and control messages the host must survive."""
import asyncio
import json
import subprocess

import common
from common import admitted, check
from harness import PIN

NO_MODS = {"shift": False, "ctrl": False, "alt": False, "meta": False}


def mods(**on):
    return {**NO_MODS, **on}


def key(kind, k, code, **on):
    return {"type": kind, "payload": {"key": k, "code": code, "modifiers": mods(**on)}}


def mouse(kind, x, y, button="left"):
    p = {"x": x, "y": y, "display_id": 0}
    if kind != "MouseMove":
        p["button"] = button
    return {"type": kind, "payload": p}


def recorded(desk, start):
    """The recorder's events from line `start` on, as (kind, numbers)."""
    out = []
    for line in desk.recorder.lines[start:]:
        if line is None or line == "ready":
            continue
        kind, *rest = line.split()
        # key events: CODE STATE KEYSYM, the keysym in hex
        out.append((kind, [int(v, 16) if kind.startswith("key") and i == 2 else int(v)
                           for i, v in enumerate(rest)]))
    return out


async def sentinel(v, desk, start):
    """Types F12 and waits until the recorder has it: everything sent before it on the input
    channel has been handled by then. Returns the events before the sentinel."""
    v.send_input(key("KeyDown", "F12", "F12"))
    v.send_input(key("KeyUp", "F12", "F12"))
    await desk.recorder.wait_line(r"^key_release \d+ \d+ ffc9$", start=start)
    events = recorded(desk, start)
    cut = next(i for i, (k, n) in enumerate(events) if k == "key_press" and n[2] == 0xffc9)
    return events[:cut]


def typed(events):
    out = ""
    for kind, n in events:
        if kind != "key_press":
            continue
        ks = n[2]
        if ks == 0xff0d:
            out += "\n"
        elif 0xfe00 <= ks <= 0xffff:
            continue
        elif ks >= 0x01000000:
            out += chr(ks - 0x01000000)
        else:
            out += chr(ks)
    return out


async def input_ready(v):
    await v.wait_control("Hello")
    await v.wait_channel("input")
    await v.wait_frames(1)  # the capture runs, so the host knows the desktop area


async def input():
    """Clicks, keys, paste and rights, as the X server sees them."""
    desk = await common.started_desk(pattern=False, recorder=True)
    try:
        # View-only: the default rights grant nothing; nothing reaches the X server.
        v = await admitted(desk, "prompt", rights=[])
        await input_ready(v)
        mark = len(desk.recorder.lines)
        for m in (mouse("MouseDown", 0.5, 0.5), mouse("MouseUp", 0.5, 0.5),
                  key("KeyDown", "a", "KeyA"), key("KeyUp", "a", "KeyA"),
                  {"type": "ClipboardPaste", "payload": {"text": "view only"}}):
            v.send_input(m)
        await v.close()
        await common.ended_on_host(desk, v)

        v = await admitted(desk, "prompt", rights=["keyboard_mouse", "clipboard"])
        await input_ready(v)
        before = await sentinel(v, desk, mark)
        check("view-only: nothing injected", before == [], before)

        # Clicks land on exact pixels of the 1920x1080 screen; outside values are clamped.
        cases = [((0.25, 0.5), (480, 540)), ((0.0, 0.0), (0, 0)), ((1.0, 1.0), (1919, 1079)),
                 ((1.7, -0.2), (1919, 0)), ((0.5, 0.125), (960, 135))]
        buttons = [("left", 1), ("right", 3), ("middle", 2)]
        mark = len(desk.recorder.lines)
        for i, ((fx, fy), _) in enumerate(cases):
            b = buttons[i % 3][0]
            v.send_input(mouse("MouseDown", fx, fy, b))
            v.send_input(mouse("MouseUp", fx, fy, b))
        events = await sentinel(v, desk, mark)
        presses = [(n[0], n[1], n[2]) for k, n in events if k == "button_press"]
        releases = [(n[0], n[1], n[2]) for k, n in events if k == "button_release"]
        want = [(buttons[i % 3][1], px, py) for i, (_, (px, py)) in enumerate(cases)]
        check("clicks on the exact pixels with their buttons", presses == want and
              releases == want, (presses, releases, want))

        # Keys with their modifiers; a Meta key without system_keys is held back.
        mark = len(desk.recorder.lines)
        for m in (key("KeyDown", "Control", "ControlLeft", ctrl=True),
                  key("KeyDown", "a", "KeyA", ctrl=True), key("KeyUp", "a", "KeyA", ctrl=True),
                  key("KeyUp", "Control", "ControlLeft"),
                  key("KeyDown", "Meta", "MetaLeft", meta=True),
                  key("KeyUp", "Meta", "MetaLeft"),
                  key("KeyDown", "Escape", "Escape", ctrl=True),
                  key("KeyDown", "b", "KeyB", meta=True),
                  key("KeyDown", "Tab", "Tab", alt=True), key("KeyUp", "Tab", "Tab")):
            v.send_input(m)
        events = await sentinel(v, desk, mark)
        keysyms = [(k, n[2], n[1]) for k, n in events if k.startswith("key")]
        a_press = [s for k, ks, s in keysyms if k == "key_press" and ks == 0x61]
        check("ctrl+a arrives with Control held", a_press and a_press[0] & 4, keysyms)
        check("no Super, no ctrl+Escape, nothing with meta without system_keys",
              not [ks for k, ks, _ in keysyms if ks in (0xffeb, 0xffe7, 0xff1b, 0x62)], keysyms)
        check("Tab with alt passes", any(k == "key_press" and ks == 0xff09 for k, ks, _ in keysyms),
              keysyms)
        v.send_input(key("KeyUp", "Alt", "AltLeft"))

        # A paste is typed; a ClipboardText on control is dropped (the host never takes one).
        mark = len(desk.recorder.lines)
        v.send_control({"type": "ClipboardText", "payload": {"text": "from control"}})
        v.send_input({"type": "ClipboardPaste", "payload": {"text": "Hello, world!"}})
        events = await sentinel(v, desk, mark)
        check("ClipboardPaste typed into the window", typed(events) == "Hello, world!",
              typed(events))
        check("nothing of ClipboardText typed or sent back",
              "from control" not in typed(events) and not v.of_type("ClipboardText"))

        # Rights withdrawn mid-drag: the held button is released at once.
        mark = len(desk.recorder.lines)
        v.send_input(mouse("MouseDown", 0.25, 0.25))
        v.send_input(mouse("MouseMove", 0.3, 0.25))
        await desk.recorder.wait_line(r"^motion 576 270$", start=mark)
        desk.host.write(f"permissions {v.host_viewer_id} clipboard\n")
        update = await v.wait_control("PermissionUpdate")
        check("PermissionUpdate without keyboard_mouse",
              update["payload"]["permissions"]["keyboard_mouse"] is False, update)
        await desk.recorder.wait_line(r"^button_release 1 ", start=mark)
        check("the dragged button released by the host", True)
        await v.close()
    finally:
        await desk.stop()


async def cursor():
    """ViewerCapabilities {cursor} brings CursorShape and CursorState as the X cursor changes."""
    desk = await common.started_desk()
    try:
        v = await admitted(desk, "prompt", rights=["keyboard_mouse"])
        await v.wait_control("Hello")
        await v.wait_frames(1)
        check("no pointer messages before the capability",
              not v.of_type("CursorShape") and not v.of_type("CursorState"))
        v.send_control({"type": "ViewerCapabilities", "payload": {"cursor": True}})
        first = await v.wait_control("CursorShape")
        await v.wait_control("CursorState")
        n = len(v.of_type("CursorShape")) + len(v.of_type("CursorRef"))
        desk.pattern.write("cursor 152\n")  # XC_xterm over the whole pattern window
        await desk.pattern.wait_line("^cursor 152$")
        await v.events.wait_for(
            lambda _: len(v.of_type("CursorShape")) + len(v.of_type("CursorRef")) > n,
            what="a new cursor shape")
        shapes = v.of_type("CursorShape")
        check("a new shape for the text cursor", shapes[-1]["payload"]["id"] !=
              first["payload"]["id"] or v.of_type("CursorRef"), shapes)
        # The host's own pointer move (xdotool) is reported as moved by the host.
        states = len(v.of_type("CursorState"))
        subprocess.run(["xdotool", "mousemove", "100", "100"], env=desk.env(), check=True)
        s = await v.events.wait_for(
            lambda _: next((m for m in v.of_type("CursorState")[states:]
                            if m["payload"].get("moved_by_host")), None),
            what="CursorState moved by the host")
        p = s["payload"]
        check("CursorState at the new place", abs(p.get("x", -1) - 100 / 1920) < 0.01 and
              abs(p.get("y", -1) - 100 / 1080) < 0.01, p)
        await v.close()
    finally:
        await desk.stop()


async def bad_messages():
    """Control messages the host must drop or answer as the session goes on."""
    desk = await common.started_desk()
    try:
        v = await admitted(desk, "pin", PIN, auto_auth=False)
        await v.wait_channel("control")
        early = ['{"type":"RefreshWindows"}', '{"type":"RequestKeyframe"}',
                 '{"type":"SelectDisplay","payload":{"display_id":1}}',
                 '{"type":"ViewerCapabilities","payload":{"cursor":true}}',
                 '{"type":"AuthConfirm","payload":{"mac"']  # broken: not a failed proof
        for text in early:
            v.send_control(text)
        v.start_auth()
        check("proved after messages before the proof", await v.proved(), v.auth_error)
        await v.wait_control("Hello")
        got = [m["type"] for m in v.control]
        check("nothing but the exchange answered before the proof",
              got[:2] == ["AuthReply", "AuthResult"] and "WindowList" not in got[:3] and
              "SourceChanged" not in got and "CursorShape" not in got, got)
        await v.wait_control("ResolutionStatus")
        await v.wait_frames(5)
        hello = v.of_type("Hello")[0]["payload"]
        displays = [d["id"] for d in hello.get("displays", [])]
        unknown = max(displays + [0]) + 7
        bad = ["not json", "", "[1,2]", '{"type":"NoSuchThing"}', '{"type":"stopsession"}',
               json.dumps({"type": "Hello", "payload": hello}),
               '{"type":"Stats","payload":{"fps":1}}',
               '{"type":"SelectDisplay","payload":{"display_id":"1"}}',
               '{"type":"SelectDisplay","payload":{"display_id":-1}}',
               '{"type":"ViewerResolution","payload":{"width":"800","height":600,"dpr":1,'
               '"adapt":true}}',
               json.dumps({"type": "SelectDisplay", "payload": {"display_id": unknown}}),
               json.dumps({"type": "SelectWindow", "payload": {"window_id": 4000000000}}),
               '{"type":"ViewerResolution","payload":{"width":199,"height":600,"dpr":1,'
               '"adapt":true}}',
               '{"type":"ViewerResolution","payload":{"width":800,"height":600,"dpr":8.5,'
               '"adapt":true}}',
               json.dumps({"type": "AuthStart", "payload": v.exchange.start()}),
               '{"type":"AuthResult","payload":{"ok":true,"reason":null}}']
        seen = len(v.control)
        mark = len(desk.host.lines)
        frames = (await v.peer.stats())["framesDecoded"]
        for text in bad:
            v.send_control(text)
        v.send_control('{"type":"RefreshWindows"}')
        await v.wait_control("WindowList")  # handled in order: every bad one before it
        answers = [m["type"] for m in v.control[seen:]
                   if m["type"] not in ("Stats", "WindowList")]
        check("bad messages get no answer", answers == [], answers)
        n = len(v.of_type("Stats"))
        await v.wait_control("Stats", count=n + 2)
        await v.wait_frames(frames + 10)
        check("frames and Stats keep coming", True)
        await v.close()
        reason = await common.ended_on_host(desk, v)
        check("the session had not ended before", "never proved" not in reason.group(0), reason)
        warned = [l for l in desk.host.lines[mark:]
                  if l and "which the host does not list" in l]
        check("the unknown display and window are warned about", len(warned) == 2,
              desk.host.lines[mark:])
    finally:
        await desk.stop()


GROUPS = {"input": input, "cursor": cursor, "bad_messages": bad_messages}
