"""What the screen-to-picture benches (bench_session.py, bench/stream's bench_stream.py)
share: the desk with the host program, a prompt viewer's round, the ffmpeg x11grab -> libx264
-> RTP anchor sender, CPU time and the goal lines."""
import asyncio
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/e2e/session"))

import harness  # noqa: E402
from harness import DEVICE_ID, SIGNAL_URL, VIEWER_ADDRESS  # noqa: E402
from viewer import Viewer  # noqa: E402

RTP_PORT = 5004


async def start_desk(width, height, tools, draw):
    """Xvfb at width x height, the drawing client started by `draw(desk)`, the pointer parked
    in a corner and the host program logging warnings only. Xvfb starts the pointer at the
    centre; for a viewer that does not draw the pointer itself the host paints the arrow into
    the picture there (ffmpeg grabs with -draw_mouse 0), so it is moved off what is timed."""
    desk = harness.Desk({"recorder": None, "pattern": None, **tools})
    try:
        await desk.start_xvfb(f"{width}x{height}x24")
        await draw(desk)
        subprocess.run(["xdotool", "mousemove", str(width - 4), str(height - 4)],
                       env=desk.env(), check=True)
        await desk.start_host(extra_env={"QUORVANE_LOG": "warn"})
    except BaseException:
        await desk.stop()
        raise
    return desk


async def admit_viewer(desk, **viewer_options):
    """A viewer admitted by prompt, accepted at once (the picture path is the same for every
    admission kind); answers it and the host log's mark for its end."""
    v = Viewer(SIGNAL_URL, DEVICE_ID, auth_kind="prompt", **viewer_options)
    mark = len(desk.host.lines)
    await v.connect()
    await desk.accept_next(start=mark)
    return v, mark


def draw_pointer_in_viewer(v):
    """Tells the host that the viewer draws the pointer itself, as the web viewer does, so
    that neither picture carries one (the anchor grabs with -draw_mouse 0)."""
    v.send_control({"type": "ViewerCapabilities", "payload": {"cursor": True}})


async def close_viewer(desk, v, mark):
    await v.close()
    await desk.host.wait_line(r"^host://session-ended ", start=mark)


def x264_sender(desk, width, height, sdp_path, x264_params=None, packet_size=None):
    """The anchor: ffmpeg grabbing the display at 60 fps into libx264 ultrafast zerolatency,
    sent as RTP to the viewer's address; its SDP goes to `sdp_path` (removed first)."""
    if os.path.exists(sdp_path):
        os.unlink(sdp_path)
    url = f"rtp://{VIEWER_ADDRESS}:{RTP_PORT}" + (f"?pkt_size={packet_size}" if packet_size
                                                   else "")
    return subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "60",
         "-video_size", f"{width}x{height}", "-draw_mouse", "0", "-i", desk.display,
         "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
         "zerolatency", *(["-x264-params", x264_params] if x264_params else []),
         "-f", "rtp", "-sdp_file", sdp_path, url],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=desk.env())


async def wait_for(what, seconds, ready, interval=0.02):
    """Polls `ready()` until it holds; fails naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {seconds} s")
        await asyncio.sleep(interval)


async def sdp_written(sdp_path, seconds=30):
    await wait_for("the ffmpeg sender wrote no SDP", seconds,
                   lambda: os.path.exists(sdp_path) and os.path.getsize(sdp_path) > 0)


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def median(values):
    return statistics.median(values) if values else float("nan")


def goal(name, ours, anchor, unit, target):
    ratio = ours / anchor if anchor else float("inf")
    verdict = "PASS" if ratio <= target else "FAIL"
    print(f"goal {name}: ours {ours:.2f} {unit}, anchor {anchor:.2f} {unit}, ratio {ratio:.2f} "
          f"(target <= {target}) {verdict}")
