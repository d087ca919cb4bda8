"""The host's picture as real viewers decode it: `picture_scenarios.py <group>` against the
host program on Xvfb, inside run_in_netns.sh's namespace (tests/e2e/session's harness).

  marker  a small square in the middle flips between black and white while a band moves at
          the top; aiortc (PyAV) and headless Chromium each see every flip decoded, with the
          pointer parked in a corner; the first picture aiortc decodes has its colours (no
          mid-grey areas).
  keyframes  aiortc's own picture-loss indications (RTCP PLI) on a still screen: each one
          answered by a keyframe, one of two 100 ms apart (the throttle), and the host's
          keyframe report counting both.
  feedback  headless Chromium's own RTCP and the video (feedback_scenario.py): the stamps
          on the wire, Stats, the clean climb, a keyframe after unrepairable loss.
  rate    the same viewer under random loss and a bandwidth limit (feedback_scenario.py).
  tiles   lossless still tiles in headless Chromium (tiles_scenario.py): decoded equal to
          the screen, the still text's coverage, invalidation and fences against the decoded
          frames.
  tile_channels  aiortc viewers that close one tile channel (tiles_scenario.py): the overlay
          ends, the video goes on.
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../session"))

import numpy  # noqa: E402

import common  # noqa: E402
from feedback_scenario import feedback, rate  # noqa: E402
from tiles_scenario import tile_channels, tiles  # noqa: E402
from common import check, admitted, ended_on_host  # noqa: E402
from harness import PIN  # noqa: E402
from media_desk import keyframe_reports, start_desk, until  # noqa: E402

FLIPS = 4
# Inside the marker (height / 8 square at the centre), off its edges.
MARKER_POINTS = [(0.5, 0.5), (0.49, 0.48)]


def shade(rgb):
    """"white", "black" or None for a pixel that is neither (a picture not yet updated, or
    one decoded against a missing reference)."""
    if all(v > 180 for v in rgb):
        return "white"
    if all(v < 70 for v in rgb):
        return "black"
    return None


async def marker_follows(desk, v, what, first_n):
    """Flips the marker FLIPS times; each flip must show at every marker point."""
    for n in range(first_n, first_n + FLIPS):
        mark = len(desk.pattern.lines)
        desk.pattern.write(f"marker {n}\n")
        await desk.pattern.wait_line(rf"^marker {n} ", start=mark)
        want = "white" if n % 2 else "black"
        seen = None
        for _ in range(100):  # up to 10 s on a loaded machine; the frames arrive in ms
            px = await v.peer.pixels(MARKER_POINTS)
            seen = [shade(p) for p in px["rgb"]] if px else None
            if seen and all(s == want for s in seen):
                break
            await asyncio.sleep(0.1)
        if not check(f"{what}: marker {n} decoded {want}", seen == [want] * len(MARKER_POINTS),
                     seen):
            return False
    return True


def mid_grey_share(frame):
    """The share of the picture below the band that is mid-grey luma (pattern_window paints
    only its band grey)."""
    plane = frame.planes[0]
    luma = numpy.frombuffer(plane, numpy.uint8).reshape(frame.height, plane.line_size)
    below_band = luma[frame.height // 8 + 8:, :frame.width]
    return float(numpy.mean((below_band > 110) & (below_band < 150)))


async def marker():
    desk = await start_desk("--moving")
    try:
        v = await admitted(desk, "prompt")
        first = []
        v.peer.on_frame = lambda frame, when: first.append(frame) if not first else None
        await v.wait_frames(10)
        grey = mid_grey_share(first[0])
        check("aiortc: the first decoded picture has its colours", grey < 0.01, grey)
        await marker_follows(desk, v, "aiortc", 1)
        await v.close()
        await ended_on_host(desk, v)

        v = await admitted(desk, "pin", PIN, peer="chromium")
        check("chromium: proved", await v.proved(), v.auth_error)
        await v.wait_frames(10)
        await marker_follows(desk, v, "chromium", 1 + FLIPS)
        await v.close()
        await ended_on_host(desk, v)
    finally:
        await desk.stop()


def count_keyframes():
    """Wraps aiortc's H.264 decoder: the arrival times of the keyframes (IDR access units)
    that reach it."""
    import aiortc.codecs.h264 as h264
    arrivals = []
    decode = h264.H264Decoder.decode

    def counting(self, encoded):
        data = bytes(encoded.data)
        at = data.find(b"\x00\x00\x01")
        while 0 <= at < len(data) - 3:
            kind = data[at + 3] & 0x1F
            if 1 <= kind <= 5:
                if kind == 5:
                    arrivals.append(time.monotonic())
                break
            at = data.find(b"\x00\x00\x01", at + 3)
        return decode(self, encoded)
    h264.H264Decoder.decode = counting
    return arrivals


async def keyframes_after(arrivals, since, what):
    """The keyframes that arrived after `since`: waits for the first one (failing, naming
    `what`, after 30 s), then a further 2 s for any that should not come."""
    async def first():
        return any(t > since for t in arrivals)
    await until(f"{what}: a keyframe", 30, first, interval=0.05)
    await asyncio.sleep(2.0)  # the window in which a second keyframe would show
    return [t for t in arrivals if t > since]


async def keyframes():
    arrivals = count_keyframes()
    desk = await start_desk()
    try:
        v = await admitted(desk, "prompt")
        await v.wait_frames(10)
        await asyncio.sleep(2)  # past the start's keyframes
        receiver = next(r for r in v.peer.pc.getReceivers() if r.track.kind == "video")
        ssrc = receiver.getSynchronizationSources()[0].source

        t0 = time.monotonic()
        await receiver._send_rtcp_pli(ssrc)
        got = await keyframes_after(arrivals, t0, "one PLI")
        check("one PLI: one keyframe", len(got) == 1, got)

        t1 = time.monotonic()
        await receiver._send_rtcp_pli(ssrc)
        await asyncio.sleep(0.1)
        await receiver._send_rtcp_pli(ssrc)
        got = await keyframes_after(arrivals, t1, "two PLIs 100 ms apart")
        check("two PLIs 100 ms apart: one keyframe", len(got) == 1, got)

        # The first request is reported at once; the pair with the next tick 5 s on.
        async def pair_reported():
            return next((r for r in keyframe_reports(desk) if r == (2, 2, 0, 1, 0)), None)
        await until("the keyframe report counting the pair", 15, pair_reported, interval=0.5,
                    detail=lambda: keyframe_reports(desk))
        await v.close()
        await ended_on_host(desk, v)
    finally:
        await desk.stop()


GROUPS = {"marker": marker, "keyframes": keyframes, "feedback": feedback,
          "rate": rate, "tiles": tiles, "tile_channels": tile_channels}


if __name__ == "__main__":
    # 45 s inside the CTest timeout (300 s).
    common.run_groups(GROUPS, {k: common.TOOLS[k] for k in ("host", "pattern")}, 255)
