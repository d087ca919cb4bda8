"""What the scenario groups share: checks, a started host desk, admitted viewers."""
import asyncio
import os
import re

import harness
from harness import DEVICE_ID, SIGNAL_URL
from viewer import Viewer

TOOLS = {"host": os.environ.get("TQ_HOST_PROGRAM"),
         "recorder": os.environ.get("TQ_INPUT_RECORDER"),
         "pattern": os.environ.get("TQ_PATTERN_WINDOW")}

failures = []


def check(name, ok, detail=None):
    print(f"{'PASS' if ok else 'FAIL'} {name}" + ("" if ok else f": {detail!r}"), flush=True)
    if not ok:
        failures.append(name)
    return ok


QUADRANTS = [(0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75)]


def colours_match(px, tolerance=60):
    """The four quadrants of pattern_window: red, green, blue, white."""
    if not px:
        return False
    want = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    return all(all(abs(a - b) <= tolerance for a, b in zip(got, exp))
               for got, exp in zip(px["rgb"], want))


async def started_desk(pattern=True, recorder=False, unattended=True, display=None, **host):
    desk = harness.Desk(TOOLS)
    if display:
        desk.display = display
    else:
        await desk.start_xvfb()
    if pattern:
        await desk.start_pattern()
    if recorder:
        await desk.start_recorder()
    await desk.start_host(unattended=unattended, **host)
    return desk


async def admitted(desk, auth_kind="prompt", secret="", peer="aiortc", rights=None, **kw):
    """A viewer through signaling and admission; the person at the host accepts a prompt,
    granting `rights` (a list of right names; None: the host's defaults)."""
    v = Viewer(SIGNAL_URL, DEVICE_ID, auth_kind=auth_kind, secret=secret, peer=peer, **kw)
    mark = len(desk.host.lines)
    await v.connect()
    if auth_kind == "prompt":
        m = await desk.host.wait_line(r"^host://incoming (viewer-\d+):", start=mark)
        v.host_viewer_id = m.group(1)
        line = f"accept {m.group(1)}"
        if rights is not None:
            line += " " + (",".join(rights) if rights else "none")
        desk.host.write(line + "\n")
    await v.wait_signal("ConnectionResponse")
    return v


async def ended_on_host(desk, viewer, reason_pattern=".*"):
    return await desk.host.wait_line(
        r"^host://session-ended " + re.escape(viewer.viewer_id or "viewer-") + r"\S*: " +
        reason_pattern)


def host_fds(desk):
    """What the host's descriptors point at (for a failure's detail)."""
    pid = desk.host.proc.pid
    out = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return out


def host_resources(desk):
    """(threads, open descriptors) of the host process."""
    pid = desk.host.proc.pid
    return (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd")))


async def wake_signal_loops(desk):
    """The embedded signaling server runs one event loop per core and hands each new
    connection to the next; a loop makes its descriptors with its first connection. One
    connection per loop and one more, so that none of them is made during a later session."""
    for _ in range((os.cpu_count() or 2) + 1):
        _, writer = await asyncio.open_connection(harness.HOST_ADDRESS, 3000)
        writer.close()
        await writer.wait_closed()


async def settles_to(desk, baseline, limit=60.0):
    """Waits for the host's threads and descriptors to come back to `baseline`."""
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    now = host_resources(desk)
    while now[0] > baseline[0] or now[1] > baseline[1]:
        if loop.time() > end:
            return now
        await asyncio.sleep(0.2)
        now = host_resources(desk)
    return now


async def stable_resources(desk, samples=5, limit=60.0):
    """The host's (threads, descriptors) once they stayed the same for `samples` looks."""
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    last, same = None, 0
    while same < samples and loop.time() < end:
        await asyncio.sleep(0.25)
        now = host_resources(desk)
        same = same + 1 if now == last else 0
        last = now
    return last
