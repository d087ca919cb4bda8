"""make bench BENCH=session: screen to decoded picture, ours beside ffmpeg.

1280x720 on Xvfb with a band moving at 60 steps a second; a marker square in the middle
flips between black and white, and each flip is timed from the moment the X server has drawn
it until a decoded frame shows it. Ours: the host program's session to the aiortc viewer
(decoded by PyAV). The anchor: ffmpeg x11grab -> libx264 ultrafast zerolatency -> RTP,
decoded by PyAV. The two alternate in one run; the host's CPU per decoded frame is measured
for each (the host program's, or ffmpeg's, user and system time).

What every figure holds, in both arms: the wait from the paint to the next picture taken
(content that changes every frame keeps a 60 fps capture busy, so that wait is uniform over
one frame interval, 8.3 ms on average, whether pictures are taken on a clock or on damage),
the sender's own path (copy, conversion, encoding, sending: 3 to 5 ms), and the receiver's
hold: aiortc's jitter buffer releases a picture only once the first packet of the next one
arrives, and PyAV reading the anchor's RTP gives its picture at the same moment (one frame
interval, 16.7 ms, in both). The two waits come to about 25 ms that no 60 fps sender shortens.

Usage (inside run_in_netns.sh): bench_session.py <quorvane-host> <pattern_window> [rounds]
"""
import asyncio
import os
import random
import statistics
import sys
import threading
import time

import numpy

from screen_bench import (admit_viewer, close_viewer, cpu_seconds, draw_pointer_in_viewer, goal,
                          median, pct, sdp_written, start_desk, wait_for, x264_sender)

WIDTH, HEIGHT = 1280, 720
MARKERS_PER_ROUND = 25


def centre_luma(frame):
    """The luma at the marker's centre, scaled to the frame's size."""
    plane = frame.planes[0]
    y = frame.height // 2
    x = frame.width // 2
    return numpy.frombuffer(plane, numpy.uint8)[y * plane.line_size + x]


class Samples:
    """Decoded frames as (arrival, marker white?) pairs, filled from any thread. A centre that
    is neither clearly white nor clearly black (a picture decoded against a missing
    reference is grey) counts as neither."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, frame, when):
        luma = int(centre_luma(frame))
        white = True if luma > 180 else False if luma < 70 else None
        with self.lock:
            self.items.append((when, white))

    def count(self):
        with self.lock:
            return len(self.items)

    def first_after(self, t0, white):
        """The first arrival after t0 showing the new state, counted only when the picture
        showed the old state just before (a picture stuck in one state times nothing)."""
        with self.lock:
            before = [w for when, w in self.items if when < t0]
            if not before or before[-1] != (not white):
                return None
            for when, w in self.items:
                if when >= t0 and w == white:
                    return when
        return None


async def time_markers(pattern, samples, state):
    """Flips the marker MARKERS_PER_ROUND times; latencies in ms of those seen decoded."""
    out = []
    for _ in range(MARKERS_PER_ROUND):
        state["n"] += 1
        n = state["n"]
        mark = len(pattern.lines)
        pattern.write(f"marker {n}\n")
        m = await pattern.wait_line(rf"^marker {n} (\d+)$", start=mark)
        t0 = int(m.group(1)) / 1e9
        seen = None
        deadline = time.monotonic() + 3.0
        while seen is None and time.monotonic() < deadline:
            await asyncio.sleep(0.002)
            seen = samples.first_after(t0, n % 2 == 1)
        if seen is not None:
            out.append((seen - t0) * 1000)
        await asyncio.sleep(random.uniform(0.1, 0.25))  # no phase lock with the frame clock
    return out


async def ours_round(desk, state):
    v, mark = await admit_viewer(desk)
    samples = Samples()
    v.peer.on_frame = samples.add
    await v.wait_frames(1, timeout=60)
    first = (v.peer.first_frame_at - v.started_at) * 1000
    # aiortc asks for no keyframe of its own; a viewer asks once it shows the picture.
    v.send_control({"type": "RequestKeyframe", "payload": None})
    draw_pointer_in_viewer(v)
    await v.wait_frames(30, timeout=60)  # past the start's keyframes and rate ramp
    pid = desk.host.proc.pid
    cpu0, frames0 = cpu_seconds(pid), samples.count()
    lat = await time_markers(desk.pattern, samples, state)
    cpu, frames = cpu_seconds(pid) - cpu0, samples.count() - frames0
    await close_viewer(desk, v, mark)
    return lat, cpu, frames, first


def receive_rtp(sdp_path, samples, stop):
    import av
    container = av.open(sdp_path, format="sdp", options={
        "protocol_whitelist": "file,rtp,udp", "fflags": "nobuffer", "flags": "low_delay",
        "reorder_queue_size": "0"}, timeout=10)
    try:
        for packet in container.demux(video=0):
            if stop.is_set():
                break
            for frame in packet.decode():
                samples.add(frame, time.monotonic())
    except av.AVError:
        pass
    finally:
        container.close()


async def ffmpeg_round(desk, state):
    sdp_path = os.path.join(desk.dir, "anchor.sdp")
    ff = x264_sender(desk, WIDTH, HEIGHT, sdp_path)
    samples, stop = Samples(), threading.Event()
    t = None
    try:
        await sdp_written(sdp_path)
        t = threading.Thread(target=receive_rtp, args=(sdp_path, samples, stop), daemon=True)
        t.start()
        await wait_for("the anchor's decoder gave fewer than 30 frames", 60,
                       lambda: samples.count() >= 30, interval=0.05)
        cpu0, frames0 = cpu_seconds(ff.pid), samples.count()
        lat = await time_markers(desk.pattern, samples, state)
        cpu, frames = cpu_seconds(ff.pid) - cpu0, samples.count() - frames0
    finally:
        stop.set()
        ff.terminate()
        ff.wait()
    if t:
        t.join(timeout=15)
    return lat, cpu, frames


async def main():
    host_program, pattern_window = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    desk = await start_desk(WIDTH, HEIGHT, {"host": host_program, "pattern": pattern_window},
                            lambda d: d.start_pattern("--moving"))
    state = {"n": 0}
    ours = {"lat": [], "cpu": 0.0, "frames": 0, "first": []}
    anchor = {"lat": [], "cpu": 0.0, "frames": 0}
    try:
        for _ in range(rounds):
            lat, cpu, frames, first = await ours_round(desk, state)
            ours["lat"] += lat
            ours["cpu"] += cpu
            ours["frames"] += frames
            ours["first"].append(first)
            lat, cpu, frames = await ffmpeg_round(desk, state)
            anchor["lat"] += lat
            anchor["cpu"] += cpu
            anchor["frames"] += frames
    finally:
        await desk.stop()
    o_cpu = ours["cpu"] * 1000 / max(ours["frames"], 1)
    a_cpu = anchor["cpu"] * 1000 / max(anchor["frames"], 1)
    print(f"session: {WIDTH}x{HEIGHT} moving content on Xvfb, {rounds} alternating rounds of "
          f"{MARKERS_PER_ROUND} markers")
    print(f"{'':28}{'median ms':>10}{'p95 ms':>10}{'seen':>8}{'frames':>8}{'CPU ms/frame':>14}"
          f"{'first frame ms':>16}")
    print(f"{'ours (session -> aiortc)':28}{median(ours['lat']):>10.1f}"
          f"{pct(ours['lat'], 95):>10.1f}{len(ours['lat']):>8}{ours['frames']:>8}{o_cpu:>14.2f}"
          f"{statistics.median(ours['first']):>16.0f}")
    print(f"{'ffmpeg x11grab -> RTP':28}{median(anchor['lat']):>10.1f}"
          f"{pct(anchor['lat'], 95):>10.1f}{len(anchor['lat']):>8}{anchor['frames']:>8}"
          f"{a_cpu:>14.2f}{'':>16}")
    goal("latency_median", median(ours["lat"]), median(anchor["lat"]), "ms", 0.8)
    goal("cpu_per_frame", o_cpu, a_cpu, "ms", 0.8)


if __name__ == "__main__":
    asyncio.run(main())
