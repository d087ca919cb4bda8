"""The host session end to end: `scenarios.py <group>` runs one group of scenarios against the
host program (its embedded signaling server, a real X server) with the tests' own viewers.
Runs inside run_in_netns.sh's namespace. Prints PASS/FAIL per check; exits 1 on any failure.
"""
import asyncio
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import DEVICE_ID, PASSWORD, PIN, SIGNAL_URL  # noqa: E402
from viewer import Viewer  # noqa: E402

TOOLS = {"host": os.environ.get("TQ_HOST_PROGRAM"),
         "recorder": os.environ.get("TQ_INPUT_RECORDER"),
         "pattern": os.environ.get("TQ_PATTERN_WINDOW")}

failures = []


def check(name, ok, detail=None):
    print(f"{'PASS' if ok else 'FAIL'} {name}" + ("" if ok else f": {detail!r}"), flush=True)
    if not ok:
        failures.append(name)


GROUPS = {}


def group(fn):
    GROUPS[fn.__name__] = fn
    return fn


async def started_desk(pattern=True, recorder=False, unattended=True, **host):
    desk = harness.Desk(TOOLS)
    await desk.start_xvfb()
    if pattern:
        await desk.start_pattern()
    if recorder:
        await desk.start_recorder()
    await desk.start_host(unattended=unattended, **host)
    return desk


async def admitted(desk, auth_kind="prompt", secret="", peer="aiortc", accept=True, **kw):
    """A viewer through signaling and admission; the person at the host accepts prompts."""
    v = Viewer(SIGNAL_URL, DEVICE_ID, auth_kind=auth_kind, secret=secret, peer=peer, **kw)
    mark = len(desk.host.lines)
    await v.connect()
    if accept and auth_kind == "prompt":
        await desk.accept_next(start=mark)
    return v


async def ended_on_host(desk, reason_pattern, start=0):
    return await desk.host.wait_line(r"^host://session-ended viewer-\d+: " + reason_pattern,
                                     start=start)


@group
async def admission(desk_factory=started_desk):
    """By prompt and by code: the key exchange, Hello, ResolutionStatus, decoded frames, Stats."""
    desk = await desk_factory()
    try:
        # By prompt: the person at the host accepts; no key exchange.
        v = await admitted(desk, "prompt")
        r = (await v.wait_signal("ConnectionResponse"))["payload"]
        check("prompt: accepted", r.get("accepted") is True, r)
        await v.wait_signal("Offer")
        hello = (await v.wait_control("Hello"))["payload"]
        check("prompt: Hello from a linux host", hello.get("platform") == "linux" and
              hello.get("hostname"), hello)
        await v.wait_control("ResolutionStatus")
        check("prompt: no key exchange", not v.of_type("AuthReply") and
              not v.of_type("AuthResult"), [m["type"] for m in v.control])
        await v.wait_frames(30)
        px = await v.peer.pixels([(0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75)])
        check("prompt: PyAV decodes the test pattern", colours_match(px), px)
        n = len(v.of_type("Stats"))
        await v.wait_control("Stats", count=n + 3)
        stamps = [t for t, m in v.stamped if m.get("type") == "Stats"][-3:]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        # A loose band: the host ticks once a second, and a loaded machine delays deliveries.
        check("prompt: Stats about every second", all(0.3 < g < 3.0 for g in gaps), gaps)
        await v.close()
        await ended_on_host(desk, ".*")

        # By PIN (accepted at once while unattended access is on): the viewer proves the code
        # and verifies the host's MAC before it trusts anything.
        mark = len(desk.host.lines)
        v = await admitted(desk, "pin", PIN)
        check("pin: host's MAC verified and AuthResult ok", await v.proved(), v.auth_error)
        order = [m["type"] for m in v.control]
        check("pin: AuthReply, AuthResult, then Hello", order[:3] == ["AuthReply", "AuthResult",
                                                                       "Hello"], order)
        await v.wait_control("ResolutionStatus")
        await v.wait_frames(10)
        await v.close()
        await ended_on_host(desk, ".*", start=mark)

        # By the unattended password: accepted at once, the key exchange still decides.
        v = await admitted(desk, "unattended", PASSWORD)
        check("unattended: auto-accepted",
              bool(await desk.host.wait_line(r"^host://auto-accepted viewer-\d+ \(unattended\)")))
        check("unattended: proved", await v.proved(), v.auth_error)
        await v.wait_control("Hello")
        await v.wait_frames(10)
        await v.close()
    finally:
        await desk.stop()


def colours_match(px, tolerance=60):
    """The four quadrants of pattern_window: red, green, blue, white."""
    if not px:
        return False
    want = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    return all(all(abs(a - b) <= tolerance for a, b in zip(got, exp))
               for got, exp in zip(px["rgb"], want))


async def main(name):
    if name not in GROUPS:
        print(f"no group {name}; groups: {', '.join(GROUPS)}")
        return 2
    missing = [k for k, v in TOOLS.items() if not v or not os.access(v, os.X_OK)]
    if missing:
        print(f"FAIL tools missing: {missing}")
        return 1
    try:
        await GROUPS[name]()
    except Exception:
        traceback.print_exc()
        failures.append("an exception")
    print("FAILED: " + ", ".join(failures) if failures else "all passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1])))
