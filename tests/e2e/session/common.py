"""What the scenario groups share: checks, a started host desk, admitted viewers, and the
runner of a scenario file's groups."""
import asyncio
import faulthandler
import os
import re
import sys
import traceback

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


async def admitted(desk, auth_kind="prompt", secret="", peer="aiortc", rights=None,
                   prepare=None, **kw):
    """A viewer through signaling and admission; the person at the host accepts a prompt,
    granting `rights` (a list of right names; None: the host's defaults). `prepare(v)` runs
    before it connects."""
    v = Viewer(SIGNAL_URL, DEVICE_ID, auth_kind=auth_kind, secret=secret, peer=peer, **kw)
    if prepare:
        prepare(v)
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


# How long a group that ran out of time gets to stop its programs once it is cancelled.
CLEANUP_LIMIT = 30.0


def suspended_at(task):
    """Where a task waits: its chain of awaiting coroutines, outermost first."""
    out = []
    coro = task.get_coro()
    while coro is not None:
        frame = getattr(coro, "cr_frame", None) or getattr(coro, "gi_frame", None)
        if frame is None:
            break
        out.append(f"  {frame.f_code.co_filename}:{frame.f_lineno} in {frame.f_code.co_name}")
        coro = getattr(coro, "cr_await", None) or getattr(coro, "gi_yieldfrom", None)
    return out


async def run_group(groups, name, tools, limit):
    """Runs one group under `limit` seconds; 0 when every check passed, 1 on a failure, a
    missing tool or a group that did not finish (with where it was waiting), 2 for an unknown
    group."""
    if name not in groups:
        print(f"no group {name}; groups: {', '.join(groups)}")
        return 2
    missing = sorted(k for k, path in tools.items() if not path or not os.access(path, os.X_OK))
    if missing:
        print(f"FAIL tools missing: {missing}")
        return 1
    task = asyncio.ensure_future(groups[name]())
    done, _ = await asyncio.wait({task}, timeout=limit)
    if not done:
        print(f"FAIL group {name} did not finish within {limit:.0f} s; it was waiting at:")
        print("\n".join(suspended_at(task)), flush=True)
        failures.append(f"{name} did not finish")
        task.cancel()
        # The group's own clean-up (stopping the host and the X server) runs on cancellation.
        await asyncio.wait({task}, timeout=CLEANUP_LIMIT)
    elif task.exception() is not None:
        traceback.print_exception(task.exception())
        failures.append("an exception")
    print("FAILED: " + ", ".join(failures) if failures else "all passed", flush=True)
    return 1 if failures else 0


def run_groups(groups, tools, limit, limits=None):
    """The main of a scenario file: `<file> <group>` runs that group of `groups` (name to a
    coroutine function). `tools` names the programs the groups need (name to path). A group
    gets `limits[name]` or `limit` seconds, to stay well inside its CTest timeout; one stuck
    outside the event loop is dumped and ended a little after that."""
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    seconds = (limits or {}).get(name, limit)
    faulthandler.dump_traceback_later(seconds + CLEANUP_LIMIT + 10, exit=True)
    sys.exit(asyncio.run(run_group(groups, name, tools, seconds)))
