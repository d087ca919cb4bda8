"""make bench BENCH=stream: screen to decoded picture at 1920x1080, ours beside ffmpeg.

Xvfb at 1920x1080 with stream_desk: a still desktop picture, a band scrolling 2 px per update
and a 16-bit frame counter redrawn 50 times a second, each number logged with the wall-clock
time it reached the X server. Ours: the host program's session to headless Chromium, timed
until the page sees the frame decoded (requestVideoFrameCallback). The anchor: ffmpeg x11grab
-> libx264 ultrafast zerolatency -> RTP on the namespace's addresses, into an ffmpeg decoder
with low-delay flags whose raw frames (the counter's strip) the bench reads. Rounds alternate;
the host's CPU per decoded frame is our host process's, or the ffmpeg sender's, user and
system time.

Usage (inside run_in_netns.sh): bench_stream.py <quorvane-host> <stream_desk> [rounds]
"""
import asyncio
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../session"))

from screen_bench import (admit_viewer, close_viewer, cpu_seconds,  # noqa: E402
                          draw_pointer_in_viewer, goal, median, pct, sdp_written, start_desk,
                          wait_for, x264_sender)
import harness  # noqa: E402  (screen_bench puts the session harness on the path)

WIDTH, HEIGHT = 1920, 1080
ROUND_S = 10.0
# stream_desk's counter: 16 blocks of 32 px, 40 px apart, from (64, 64); bit 15 first.
BITS = 16
BLOCK_CENTRES = [(64 + i * 40 + 16, 64 + 16) for i in range(BITS)]
# The anchor's decoder hands on only the counter's strip: whole 1080p frames through a pipe
# into Python would add their own queue to its latency.
STRIP_X, STRIP_Y, STRIP_W, STRIP_H = 56, 56, 656, 48


def counter(greys):
    """The number the blocks show, or None when a block is neither black nor white (a frame
    caught mid-update or decoded against a missing reference)."""
    n = 0
    for g in greys:
        if 70 <= g <= 185:
            return None
        n = n << 1 | (g > 128)
    return n


class Drawn:
    """stream_desk's log: the wall-clock time each number reached the X server."""

    def __init__(self, proc):
        self.proc = proc

    @property
    def at(self):
        out = {}
        for line in self.proc.lines:
            parts = (line or "").split()
            if len(parts) == 2:
                out[int(parts[0])] = int(parts[1]) / 1e9
        return out


def latencies(drawn, decoded):
    """ms from drawing to the first decoded frame showing each number."""
    first = {}
    for t, n in decoded:
        if n is not None and n not in first:
            first[n] = t
    at = drawn.at
    return [(t - at[n]) * 1000 for n, t in first.items() if n in at]


async def ours_round(desk, drawn):
    v, mark = await admit_viewer(desk, peer="chromium")
    await v.wait_channel("control")
    draw_pointer_in_viewer(v)
    await v.wait_frames(30, timeout=90)  # past the start's keyframes and rate ramp
    size = await v.peer.stats()
    sx, sy = size["width"] / WIDTH, size["height"] / HEIGHT
    watching = await v.peer.watch([(int(x * sx), int(y * sy)) for x, y in BLOCK_CENTRES])
    if not watching.get("watching"):
        raise AssertionError("the page has no video to watch")
    pid = desk.host.proc.pid
    # Frames are counted by Chromium's decoder: the page's callbacks may skip some.
    frames0 = (await v.peer.stats())["framesDecoded"]
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    decoded = []
    while time.monotonic() - t0 < ROUND_S:
        await asyncio.sleep(1.0)
        got = await v.peer.watched()
        decoded += [(t / 1000, counter(g)) for t, _, g in got]
    cpu, seconds = cpu_seconds(pid) - cpu0, time.monotonic() - t0
    frames = (await v.peer.stats())["framesDecoded"] - frames0
    decoded += [(t / 1000, counter(g)) for t, _, g in await v.peer.watched()]
    await close_viewer(desk, v, mark)
    return latencies(drawn, decoded), cpu, frames, seconds


def read_raw(proc, decoded, stop):
    """Gray frames of the decoder's stdout, each stamped when it was read whole."""
    size = STRIP_W * STRIP_H
    while not stop.is_set():
        data = proc.stdout.read(size)
        if not data or len(data) < size:
            return
        t = time.time()
        greys = [data[(y - STRIP_Y) * STRIP_W + x - STRIP_X] for x, y in BLOCK_CENTRES]
        decoded.append((t, counter(greys)))


async def ffmpeg_round(desk, drawn):
    sdp_path = os.path.join(desk.dir, "anchor.sdp")
    sender = x264_sender(desk, WIDTH, HEIGHT, sdp_path, x264_params="repeat-headers=1",
                         packet_size=1200)
    receiver = None
    try:
        await sdp_written(sdp_path)
        receiver = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "fatal", "-protocol_whitelist",
             "file,rtp,udp", "-fflags", "nobuffer", "-flags", "low_delay",
             "-reorder_queue_size", "0", "-i", sdp_path, "-fps_mode", "passthrough", "-vf",
             f"crop={STRIP_W}:{STRIP_H}:{STRIP_X}:{STRIP_Y}", "-f", "rawvideo", "-pix_fmt",
             "gray", "-"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, bufsize=1 << 16)
        decoded, stop = [], threading.Event()
        reader = threading.Thread(target=read_raw, args=(receiver, decoded, stop), daemon=True)
        reader.start()
        await wait_for("the ffmpeg decoder gave fewer than 30 frames", 60,
                       lambda: len(decoded) >= 30, interval=0.05)
        start = len(decoded)
        cpu0, t0 = cpu_seconds(sender.pid), time.monotonic()
        await asyncio.sleep(ROUND_S)
        cpu, seconds = cpu_seconds(sender.pid) - cpu0, time.monotonic() - t0
        frames = decoded[start:]
        stop.set()
    finally:
        sender.terminate()
        sender.wait()
        # Blocked on a socket that no longer gets packets, the decoder would not see a TERM.
        if receiver:
            receiver.kill()
            receiver.wait()
    reader.join(timeout=15)
    return latencies(drawn, frames), cpu, len(frames), seconds


async def main():
    host_program, stream_desk = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3

    async def draw(desk):
        desk.pattern = await harness.Process("stream_desk").start([stream_desk], env=desk.env(),
                                                                    stdin=True)
        await desk.pattern.wait_line("^ready$")
    desk = await start_desk(WIDTH, HEIGHT, {"host": host_program}, draw)
    drawn = Drawn(desk.pattern)
    runs = {"ours": [], "anchor": []}
    try:
        for _ in range(rounds):
            runs["ours"].append(await ours_round(desk, drawn))
            runs["anchor"].append(await ffmpeg_round(desk, drawn))
    finally:
        await desk.stop()

    def totals(rs):
        lat = [x for r in rs for x in r[0]]
        cpu, frames, secs = (sum(r[i] for r in rs) for i in (1, 2, 3))
        return lat, cpu * 1000 / max(frames, 1), frames / secs if secs else 0.0

    o_lat, o_cpu, o_fps = totals(runs["ours"])
    a_lat, a_cpu, a_fps = totals(runs["anchor"])
    print(f"stream: {WIDTH}x{HEIGHT} on Xvfb, a counter at 50 updates/s and a scrolling band, "
          f"{rounds} alternating rounds of {ROUND_S:.0f} s")
    print(f"{'':32}{'frames/s':>10}{'median ms':>11}{'p95 ms':>9}{'timed':>7}"
          f"{'CPU ms/frame':>14}")
    print(f"{'ours (host -> Chromium)':32}{o_fps:>10.1f}{median(o_lat):>11.1f}"
          f"{pct(o_lat, 95):>9.1f}{len(o_lat):>7}{o_cpu:>14.2f}")
    print(f"{'ffmpeg x11grab -> RTP -> ffmpeg':32}{a_fps:>10.1f}{median(a_lat):>11.1f}"
          f"{pct(a_lat, 95):>9.1f}{len(a_lat):>7}{a_cpu:>14.2f}")
    goal("stream_latency", median(o_lat), median(a_lat), "ms", 1.0)
    goal("stream_cpu", o_cpu, a_cpu, "ms", 0.75)


if __name__ == "__main__":
    asyncio.run(main())
