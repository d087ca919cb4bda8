"""Lossless still tiles as headless Chromium receives them (picture_scenarios.py's `tiles`
group), inside run_in_netns.sh's namespace. The pattern window's quadrants and marker stand
still below a band that keeps moving at the top:

  - Update records arrive on "tiles" and Fences on "tiles-sync"; the page joins each
    Update's pieces and decodes its PNG, which equals the screen at its rectangle, pixel for
    pixel (the screen read from the X server);
  - the still part of the screen gets covered, and Stats' lossless_coverage_percent rises to
    its share;
  - the marker's change invalidates exactly the tiles it touches, and once it stands still
    they are sent again with the new pixels;
  - every Fence's rtp is the RTP timestamp of a frame Chromium handed to its decoder (an
    encoded transform on the receiver sees each one; the frames requestVideoFrameCallback
    shows are among them, so both read the same clock).

Every wait has a deadline and fails naming the step it was waiting for.
"""
import asyncio
import struct
import time

from common import check, admitted, ended_on_host
from media_desk import HEIGHT, WIDTH, start_desk, until

UPDATE, INVALIDATE, RESET, FENCE, REFRESH, REFRESH_END = range(1, 7)
TILE = 64
# The band fills the top eighth (90 px); the tile rows it touches are left out of the
# comparisons, as their tiles may be sent (and invalidated) between two passes of the stripe.
BAND_ROWS = 2
BAND_BOTTOM = BAND_ROWS * TILE
MARKER = HEIGHT // 8
MARKER_RECT = (WIDTH // 2 - MARKER // 2, HEIGHT // 2 - MARKER // 2, MARKER, MARKER)


def tiles_of(rect):
    """The 64 x 64 grid cells below the band that a pixel rectangle touches."""
    x, y, w, h = rect
    return {(c, r) for c in range(x // TILE, (x + w - 1) // TILE + 1)
            for r in range(max(y // TILE, BAND_ROWS), (y + h - 1) // TILE + 1)}


def below_band(rect):
    """The part of a rectangle below the band, in its own coordinates, or None."""
    x, y, w, h = rect
    top = max(y, BAND_BOTTOM)
    return (0, top - y, w, y + h - top) if y + h > top else None


class Overlay:
    """The overlay's records as the viewer received them, read from its events: whole
    Updates (their pieces joined), Invalidates and Fences, with where each kind came."""

    def __init__(self, v):
        self.v = v
        self.read = 0
        self.pieces = {}
        self.updates = []      # (arrival, epoch, rect, png)
        self.invalidates = []  # (arrival, epoch, rect)
        self.fences = []       # (epoch, from, rtp)
        self.resets = []       # (epoch, width, height): the picture's size from then on
        self.channels = {}     # kind -> labels it came on

    def poll(self):
        items = self.v.events.items
        for item in items[self.read:]:
            if item[0] != "message" or item[1] not in ("tiles", "tiles-sync"):
                continue
            data = bytes(item[2])
            kind, epoch, x, y, w, h = struct.unpack_from("!BIHHHH", data)
            self.channels.setdefault(kind, set()).add(item[1])
            rect = (x, y, w, h)
            if kind == UPDATE:
                seq, part, parts, _ = struct.unpack_from("!IHHI", data, 13)
                got = self.pieces.setdefault(seq, {})
                got[part] = data[25:]
                if len(got) == parts:
                    del self.pieces[seq]
                    self.updates.append((time.monotonic(), epoch, rect,
                                         b"".join(got[i] for i in range(parts))))
            elif kind == INVALIDATE:
                self.invalidates.append((time.monotonic(), epoch, rect))
            elif kind == RESET:
                self.resets.append((epoch, w, h))
            elif kind == FENCE:
                _, _, start, rtp = struct.unpack_from("!IIII", data, 13)
                self.fences.append((epoch, start, rtp))
        self.read = len(items)

    def covered(self, since=0.0):
        """The grid cells below the band that Updates arriving after `since` cover."""
        self.poll()
        out = set()
        for at, _, rect, _ in self.updates:
            if at >= since:
                out |= tiles_of(rect)
        return out


async def screen(desk):
    """The X server's picture as RGB bytes, row after row."""
    proc = await asyncio.create_subprocess_exec(
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-video_size",
        f"{WIDTH}x{HEIGHT}", "-draw_mouse", "0", "-i", desk.display, "-frames:v", "1",
        "-f", "rawvideo", "-pix_fmt", "rgb24", "-", stdout=asyncio.subprocess.PIPE,
        env=desk.env())
    out, _ = await asyncio.wait_for(proc.communicate(), 30)
    if len(out) != WIDTH * HEIGHT * 3:
        raise AssertionError(f"the screen grab gave {len(out)} bytes")
    return out


def crop(rgb, stride, part):
    x, y, w, h = part
    return b"".join(rgb[((y + r) * stride + x) * 3:((y + r) * stride + x + w) * 3]
                    for r in range(h))


async def mismatches(v, updates, shot):
    """The rectangles of `updates` whose PNG, as the page decodes it, differs from `shot`
    below the band."""
    bad = []
    for _, _, rect, png in updates:
        part = below_band(rect)
        if not part:
            continue
        w, h, rgb = await asyncio.wait_for(v.peer.png(png), 30)
        on_screen = (rect[0], rect[1] + part[1], part[2], part[3])
        if (w, h) != rect[2:] or crop(rgb, w, part) != crop(shot, WIDTH, on_screen):
            bad.append(rect)
    return bad


def still_cells():
    rows = range(BAND_BOTTOM // TILE, (HEIGHT + TILE - 1) // TILE)
    return {(c, r) for c in range((WIDTH + TILE - 1) // TILE) for r in rows}


async def tiles():
    desk = await start_desk("--moving")
    try:
        v = await admitted(desk, "prompt", peer="chromium",
                           prepare=lambda v: setattr(v.peer, "record_frames", True))
        # On two loaded cores the debug host and Chromium took more than a minute to get here.
        await v.wait_frames(10, timeout=120)
        # The RTP timestamps of the frames shown (requestVideoFrameCallback) and of every frame
        # handed to the decoder, from here on.
        watching = await v.peer.watch([(8, HEIGHT - 8)])
        check("chromium: the page watches the decoded frames", watching.get("watching"),
              watching)
        shown, decoded = set(), set()

        async def drain_watched():
            shown.update(rtp for _, rtp, _ in await v.peer.watched())
            decoded.update(await v.peer.frames())

        # The picture at the screen's own size throughout: a loaded host would otherwise step
        # down the ladder, and the tiles would be of a scaled picture.
        v.send_control({"type": "QualityChange",
                        "payload": {"preset": {"preset": "balanced"}, "adaptive": False}})
        # The viewer draws the pointer itself, so the picture holds none.
        v.send_control({"type": "ViewerCapabilities",
                        "payload": {"cursor": True, "lossless": True}})
        await v.wait_channel("tiles", timeout=90)
        await v.wait_channel("tiles-sync", timeout=90)
        overlay = Overlay(v)
        want = still_cells()

        async def all_still_covered():
            await drain_watched()
            return want <= overlay.covered()
        await until("Updates covering the screen below the band", 60, all_still_covered,
                    detail=lambda: f"of {len(want)} cells, {sorted(want - overlay.covered())} "
                                   f"still uncovered; {len(overlay.updates)} updates")
        check("Updates come on \"tiles\" and Fences on \"tiles-sync\"",
              overlay.channels.get(UPDATE) == {"tiles"} and
              overlay.channels.get(FENCE) == {"tiles-sync"}, overlay.channels)

        shot = await screen(desk)
        bad = await mismatches(v, overlay.updates, shot)
        check("every Update decodes to the screen's pixels below the band", not bad,
              (len(overlay.updates), bad[:8], "picture sizes", overlay.resets))

        share = 100.0 * (HEIGHT - BAND_BOTTOM) / HEIGHT

        async def coverage():
            s = next((m["payload"] for m in reversed(v.control) if m.get("type") == "Stats"
                      and m["payload"].get("lossless_coverage_percent") is not None), None)
            return s if s and s["lossless_coverage_percent"] >= share - 1 else None
        stats = await until(f"Stats with lossless_coverage_percent at the still share "
                            f"({share:.0f} %)", 20, coverage, detail=lambda: [
                        m["payload"].get("lossless_coverage_percent") for m in v.control[-8:]
                        if m.get("type") == "Stats"])
        check("the still share is covered", True, stats["lossless_coverage_percent"])

        # The marker turns white: its cells, and below the band only they, are invalidated,
        # then sent again once still.
        overlay.poll()
        invalidated_before = len(overlay.invalidates)
        desk.pattern.write("marker 1\n")
        await desk.pattern.wait_line(r"^marker 1 ")
        t_flip = time.monotonic()
        marker_cells = tiles_of(MARKER_RECT)

        def invalidated():
            overlay.poll()
            out = set()
            for _, _, rect in overlay.invalidates[invalidated_before:]:
                out |= tiles_of(rect)
            return out

        async def marker_invalidated():
            return marker_cells <= invalidated()
        await until("Invalidates covering the marker", 20, marker_invalidated,
                    detail=lambda: sorted(invalidated()))

        async def marker_sent_again():
            await drain_watched()
            return marker_cells <= overlay.covered(since=t_flip)
        await until("the marker's cells sent again", 30, marker_sent_again,
                    detail=lambda: sorted(overlay.covered(since=t_flip)))
        check("only the marker's cells below the band were invalidated",
              invalidated() == marker_cells, sorted(invalidated() - marker_cells))
        shot = await screen(desk)
        again = [u for u in overlay.updates if u[0] >= t_flip]
        bad = await mismatches(v, again, shot)
        check("the new Updates decode to the changed screen", again and not bad,
              (len(again), bad[:8]))

        await drain_watched()
        overlay.poll()
        check("the frames shown are among those decoded", shown and shown <= decoded,
              (len(shown), len(decoded), sorted(shown - decoded)[:8]))
        fences = [rtp for _, _, rtp in overlay.fences]
        unknown = [rtp for rtp in fences if rtp not in decoded]
        check("every Fence's rtp is a frame chromium decoded", fences and not unknown,
              (len(fences), len(decoded), unknown[:8]))
        await v.close()
        await ended_on_host(desk, v)
    finally:
        await desk.stop()
