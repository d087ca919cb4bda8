"""The host session end to end: `scenarios.py <group>` runs one group of scenarios against the
host program (its embedded signaling server, a real X server) with the tests' own viewers.
Runs inside run_in_netns.sh's namespace (groups that need a real X server of the machine's
own start it first and then enter the namespace themselves). Prints PASS or FAIL per check;
exits 1 on any failure.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import groups_control  # noqa: E402
import groups_display  # noqa: E402
import groups_session  # noqa: E402
from common import QUADRANTS, admitted, check, colours_match, ended_on_host  # noqa: E402
from harness import PASSWORD, PIN  # noqa: E402


async def stats_every_second(v, what):
    n = len(v.of_type("Stats"))
    await v.wait_control("Stats", count=n + 3)
    stamps = [t for t, m in v.stamped if m and m.get("type") == "Stats"][-3:]
    gaps = [round(b - a, 2) for a, b in zip(stamps, stamps[1:])]
    # A loose band: the host ticks once a second, and a loaded machine delays deliveries.
    check(f"{what}: Stats about every second", all(0.3 < g < 3.0 for g in gaps), gaps)


async def admission():
    """By prompt and by code: the key exchange, Hello, ResolutionStatus, PyAV frames, Stats."""
    desk = await common.started_desk()
    try:
        # By prompt: the person at the host accepts; no key exchange.
        v = await admitted(desk, "prompt")
        check("prompt: accepted", v.response().get("accepted") is True, v.response())
        hello = (await v.wait_control("Hello"))["payload"]
        check("prompt: Hello from a linux host named", hello.get("platform") == "linux" and
              bool(hello.get("hostname")), hello)
        await v.wait_control("ResolutionStatus")
        check("prompt: no key exchange", not v.of_type("AuthReply") and
              not v.of_type("AuthResult"), [m["type"] for m in v.control])
        await v.wait_frames(30)
        f = v.peer.last_frame
        check("prompt: PyAV decodes frames of the Hello's size",
              (f.width, f.height) == (hello.get("stream_width"), hello.get("stream_height")),
              (f.width, f.height, hello))
        await stats_every_second(v, "prompt")
        await v.close()
        await ended_on_host(desk, v)

        # By PIN (accepted at once while unattended access is on): the viewer proves the code
        # and verifies the host's MAC before it trusts anything.
        v = await admitted(desk, "pin", PIN)
        check("pin: host's MAC verified and AuthResult ok", await v.proved(), v.auth_error)
        await v.wait_control("Hello")
        order = [m["type"] for m in v.control if m["type"] != "Stats"]
        check("pin: AuthReply, AuthResult, then Hello", order[:3] == ["AuthReply", "AuthResult",
                                                                       "Hello"], order)
        await v.wait_control("ResolutionStatus")
        await v.wait_frames(10)
        await v.close()
        await ended_on_host(desk, v)

        # By the unattended password: accepted at once; the key exchange still decides.
        v = await admitted(desk, "unattended", PASSWORD)
        check("unattended: proved", await v.proved(), v.auth_error)
        await v.wait_control("Hello")
        await v.wait_frames(10)
        await v.close()
    finally:
        await desk.stop()


async def chromium():
    """Headless Chromium proves a code and decodes the H.264 stream with the pattern in place."""
    desk = await common.started_desk()
    try:
        v = await admitted(desk, "pin", PIN, peer="chromium")
        check("chromium: proved", await v.proved(), v.auth_error)
        hello = (await v.wait_control("Hello"))["payload"]
        await v.wait_control("ResolutionStatus")
        await v.wait_frames(10)
        first = (await v.peer.stats())["framesDecoded"]
        await stats_every_second(v, "chromium")
        st = await v.peer.stats()
        check("chromium: framesDecoded rising", st["framesDecoded"] > first, (first, st))
        check("chromium: the stream has the Hello's size",
              (st.get("width"), st.get("height")) == (hello.get("stream_width"),
                                                      hello.get("stream_height")), (st, hello))
        px = await v.peer.pixels(QUADRANTS)
        check("chromium: the test pattern's colours in place", colours_match(px), px)
        await v.close()
        await ended_on_host(desk, v)
    finally:
        await desk.stop()


GROUPS = {"admission": admission, "chromium": chromium, **groups_control.GROUPS,
          **groups_session.GROUPS, **groups_display.GROUPS}


if __name__ == "__main__":
    # Each 45 s inside its CTest timeout (300 s; "refusals" 400 s).
    common.run_groups(GROUPS, common.TOOLS, 255, {"refusals": 355})
