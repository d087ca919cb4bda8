"""Scenarios on the path and the display: Chromium forced through coturn, and a display mode
switched for the viewer on Xorg's dummy driver and put back at the end."""
import asyncio
import os
import re
import subprocess
import sys

import common
import harness
from common import admitted, check, ended_on_host
from harness import HOST_ADDRESS, PIN

HERE = os.path.dirname(os.path.abspath(__file__))
TURN = {"urls": [f"turn:{HOST_ADDRESS}:3478?transport=udp"], "username": "alice",
        "credential": "relay-secret"}


async def relay():
    """Chromium with a relay-only policy: the host's probe reports a relayed path."""
    turn = await harness.Process("coturn").start(
        ["turnserver", "-n", "--listening-ip", HOST_ADDRESS, "--relay-ip", HOST_ADDRESS,
         "--listening-port", "3478", "--min-port", "61000", "--max-port", "62000",
         "--lt-cred-mech", "--user", f"{TURN['username']}:{TURN['credential']}",
         "--realm", "quorvane.test", "--no-tls", "--no-dtls", "--no-tcp", "--no-cli",
         "--log-file", "stdout", "--simple-log"], stdin=False)
    desk = None
    try:
        desk = await common.started_desk()
        v = await admitted(desk, "pin", PIN, peer="chromium", ice_servers=[TURN],
                           relay_only=True)
        check("relayed: proved", await v.proved(), v.auth_error)
        await v.wait_frames(10)
        st = await v.peer.stats()
        check("relayed: Chromium's selected pair is a relay", st.get("localType") == "relay", st)
        m = await desk.host.wait_line(r"Round trip for \S+ before video: .* \(relayed: (\w+)\)")
        check("relayed: the host's probe says relayed", m.group(1) == "true", m.group(0))
        await v.close()
        await ended_on_host(desk, v)
    finally:
        if desk:
            await desk.stop()
        await turn.stop()
        if os.environ.get("TQ_E2E_KEEP"):
            print("\n".join(l for l in turn.lines if l), flush=True)


def root_size(env):
    out = subprocess.run(["xrandr", "--current"], env=env, capture_output=True, text=True).stdout
    m = re.search(r"current (\d+) x (\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


async def display_mode():
    """Xorg needs the machine's own root: started here, then the scenario runs in the
    namespace (X clients reach it through its socket file)."""
    desk = harness.Desk(common.TOOLS)
    if not await desk.start_xorg_dummy():
        print("SKIP Xorg with the dummy video driver is not available")
        return
    try:
        env = dict(os.environ, TQ_XORG_DISPLAY=desk.display)
        proc = await asyncio.create_subprocess_exec(
            os.path.join(HERE, "run_in_netns.sh"), sys.executable,
            os.path.join(HERE, "scenarios.py"), "display_mode_inner", env=env)
        code = await proc.wait()
        check("display mode scenarios in the namespace", code == 0, code)
    finally:
        await desk.stop()


async def display_mode_inner():
    display = os.environ["TQ_XORG_DISPLAY"]
    desk = await common.started_desk(display=display)
    env = desk.env()
    try:
        check("the dummy display starts at 1920x1080", root_size(env) == (1920, 1080),
              root_size(env))
        # The display adapts only for a viewer that may use the keyboard and mouse.
        v = await admitted(desk, "prompt", rights=["keyboard_mouse"])
        await v.wait_control("ResolutionStatus")
        first = v.of_type("ResolutionStatus")[0]["payload"]
        check("first ResolutionStatus: supported, not active",
              first.get("supported") is True and first.get("active") is False, first)
        v.send_control({"type": "ViewerResolution", "payload": {
            "width": 1280, "height": 720, "dpr": 1.0, "adapt": True}})
        st = await v.events.wait_for(
            lambda _: next((m for m in v.of_type("ResolutionStatus")
                            if m["payload"].get("active")), None), what="an active status")
        check("ViewerResolution switches the mode", root_size(env) == (1280, 720),
              (root_size(env), st))
        await v.wait_control("SourceChanged")
        sc = v.of_type("SourceChanged")[-1]["payload"]
        check("the stream follows the new mode",
              (sc.get("stream_width"), sc.get("stream_height")) == (1280, 720), sc)
        await v.close()
        await ended_on_host(desk, v)
        await desk.host.wait_line(r"Display mode put back as \S+ left")
        check("the session's end puts the mode back", root_size(env) == (1920, 1080),
              root_size(env))
    finally:
        desk.x = None  # the outer run owns the server
        await desk.stop()


GROUPS = {"relay": relay, "display_mode": display_mode, "display_mode_inner": display_mode_inner}
