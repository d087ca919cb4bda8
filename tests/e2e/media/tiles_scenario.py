"""Lossless still tiles as real viewers receive them (picture_scenarios.py's `tiles` and
`tile_channels` groups), inside run_in_netns.sh's namespace. pattern_window --desk paints a
smooth gradient over the whole screen, a block of still text with the marker in it, and a frame
counter in one tile that changes 60 times a second, all on the 64-pixel tile grid.

  tiles (headless Chromium):
  - Update records arrive on "tiles" and Fences on "tiles-sync"; the page joins each Update's
    pieces and decodes its PNG, which equals the screen at its rectangle, pixel for pixel (the
    screen read from the X server);
  - the still text gets covered and Stats' lossless_coverage_percent rises to its share; the
    counter's tile and the gradient get no Update;
  - the marker's change invalidates exactly the tiles it touches, and once it stands still
    they are sent again with the new pixels;
  - every Fence's rtp is the RTP timestamp of a frame Chromium handed to its decoder (an
    encoded transform on the receiver sees each one; the frames requestVideoFrameCallback
    shows are among them, so both read the same clock).

  tile_channels (aiortc): a viewer closes "tiles", a second one "tiles-sync": the host ends
  the overlay with its one DEBUG line and closes the other channel, its Stats stop carrying
  the lossless figures, and the viewer goes on decoding video in the same session.

Every phase has a deadline of its own and fails naming it; the deadlines are generous, as the
debug host and the viewers share two loaded cores.
"""
import asyncio
import re
import struct
import time

from common import check, admitted, ended_on_host
from feedback_scenario import WireTap
from media_desk import HEIGHT, WIDTH, host_log, start_desk, until, until_progress, within

UPDATE, INVALIDATE, RESET, FENCE, REFRESH, REFRESH_END = range(1, 7)
TILE = 64
COLUMNS, ROWS = (WIDTH + TILE - 1) // TILE, (HEIGHT + TILE - 1) // TILE


def tiles_of(rect):
    """The 64 x 64 grid cells that a pixel rectangle touches."""
    x, y, w, h = rect
    return {(c, r) for c in range(x // TILE, (x + w - 1) // TILE + 1)
            for r in range(y // TILE, (y + h - 1) // TILE + 1)}


def desk_layout(desk):
    """The rectangles pattern_window --desk named in its ready line: text, marker, counter."""
    line = next(line for line in desk.pattern.lines if line and line.startswith("ready"))
    words = line.split()[2:]
    return {words[i]: tuple(int(v) for v in words[i + 1:i + 5]) for i in range(0, len(words), 5)}


class Overlay:
    """The overlay's records as the viewer received them, read from its events: whole
    Updates (their pieces joined), Invalidates and Fences, with where each kind came."""

    def __init__(self, v):
        self.v = v
        self.read = 0
        self.pieces = {}
        self.records = 0       # every record on either channel
        self.updates = []      # (arrival, epoch, rect, png, seq)
        self.invalidates = []  # (arrival, epoch, rect, upto: the last Update it follows)
        self.fences = []       # (epoch, from, rtp)
        self.resets = []       # (epoch, width, height): the picture's size from then on
        self.channels = {}     # kind -> labels it came on

    def poll(self):
        items = self.v.events.items
        for item in items[self.read:]:
            if item[0] != "message" or item[1] not in ("tiles", "tiles-sync"):
                continue
            self.records += 1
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
                                         b"".join(got[i] for i in range(parts)), seq))
            elif kind == INVALIDATE:
                _, upto = struct.unpack_from("!II", data, 13)
                self.invalidates.append((time.monotonic(), epoch, rect, upto))
            elif kind == RESET:
                self.resets.append((epoch, w, h))
            elif kind == FENCE:
                _, _, start, rtp = struct.unpack_from("!IIII", data, 13)
                self.fences.append((epoch, start, rtp))
        self.read = len(items)
        return self

    def full_size(self):
        """The Updates of epochs whose picture has the screen's size: a loaded host may send
        a scaled picture until the viewer's quality choice reaches it."""
        self.poll()
        epochs = {e for e, w, h in self.resets if (w, h) == (WIDTH, HEIGHT)}
        return [u for u in self.updates if u[1] in epochs]

    def covered(self, since=0.0):
        """The grid cells that full-size Updates arriving after `since` cover."""
        out = set()
        for at, _, rect, _, _ in self.full_size():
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
    out, _ = await within("grabbing the screen", 60, proc.communicate())
    if len(out) != WIDTH * HEIGHT * 3:
        raise AssertionError(f"the screen grab gave {len(out)} bytes")
    return out


def crop(rgb, stride, part):
    x, y, w, h = part
    return b"".join(rgb[((y + r) * stride + x) * 3:((y + r) * stride + x + w) * 3]
                    for r in range(h))


async def mismatches(v, updates, shot):
    """The rectangles of `updates` whose PNG, as the page decodes it, differs from `shot`."""
    bad = []
    for _, _, rect, png, _ in updates:
        w, h, rgb = await within("decoding an Update's PNG in the page", 60, v.peer.png(png))
        if (w, h) != rect[2:] or crop(rgb, w, (0, 0, w, h)) != crop(shot, WIDTH, rect):
            bad.append(rect)
    return bad


def longest_gap(rtp_timestamps):
    """The longest time in seconds between consecutive frames (90 kHz RTP timestamps in the
    order the decoder got them)."""
    gaps = [((b - a) & 0xFFFFFFFF) / 90000 for a, b in zip(rtp_timestamps, rtp_timestamps[1:])]
    return max(gaps, default=0.0)


def wire_frames(packets):
    """{RTP timestamp: (whole, packets)} of the video frames in `packets` (the tap's RTP
    headers): whole when its packets run without a gap up to the one with the marker bit."""
    seqs, marked = {}, set()
    for p in packets:
        seq, ts = struct.unpack_from("!HI", p, 2)
        seqs.setdefault(ts, set()).add(seq)
        if p[1] & 0x80:
            marked.add(ts)
    out = {}
    for ts, got in seqs.items():
        first = min(got, key=lambda q: (q - next(iter(got)) + 0x8000) & 0xFFFF)
        span = max((q - first) & 0xFFFF for q in got) + 1
        out[ts] = (ts in marked and span == len(got), len(got))
    return out


def newer(a, b):
    """Whether RTP timestamp a comes after b (32-bit serial order)."""
    return 0 < (a - b) & 0xFFFFFFFF < 1 << 31


def latest_stats(v):
    return next((m["payload"] for m in reversed(v.control) if m.get("type") == "Stats"), None)


async def lossless_on(v, what):
    """Asks for the overlay (and draws the pointer itself, so the picture holds none); waits
    for both tile channels."""
    v.send_control({"type": "ViewerCapabilities",
                    "payload": {"cursor": True, "lossless": True}})
    await within(f"{what}: the tile channels opening", 90, asyncio.gather(
        v.wait_channel("tiles", timeout=None), v.wait_channel("tiles-sync", timeout=None)))


async def tiles():
    desk = await start_desk("--desk")
    # The video's RTP packets as they leave the host (every packet passes lo here), from
    # before the session starts: every frame Chromium decodes is among them.
    tap = WireTap()
    try:
        layout = desk_layout(desk)
        text_cells, counter_cells = tiles_of(layout["text"]), tiles_of(layout["counter"])
        gradient_cells = {(c, r) for c in range(COLUMNS) for r in range(ROWS)} - text_cells - \
            counter_cells
        v = await within("chromium: admitted", 120, admitted(
            desk, "prompt", peer="chromium",
            prepare=lambda v: (setattr(v.peer, "record_frames", True),
                               setattr(v.peer, "udp_only", True))))
        await v.wait_frames(10, timeout=120)
        # The RTP timestamps of the frames shown (requestVideoFrameCallback) and of every frame
        # handed to the decoder, from here on.
        mx, my, mw, mh = layout["marker"]
        watching = await v.peer.watch([(8, HEIGHT - 8), (mx + mw // 2, my + mh // 2)])
        check("chromium: the page watches the decoded frames", watching.get("watching"),
              watching)
        shown, decoded, frames_in = set(), set(), []
        marker_grey = []  # the marker's grey level in each frame shown

        async def drain_watched():
            got = await v.peer.watched()
            shown.update(rtp for _, rtp, _ in got)
            marker_grey.extend(grey[1] for _, _, grey in got)
            got = await v.peer.frames()
            decoded.update(got)
            frames_in.extend(got)

        # The picture at the screen's own size throughout: a loaded host would otherwise step
        # down the ladder, and the tiles would be of a scaled picture. 20 frames a second
        # show every change the checks look for, and leave a loaded host the time to encode
        # each picture at full size (one that takes too long encodes smaller from then on).
        v.send_control({"type": "QualityChange", "payload": {
            "preset": {"preset": "custom", "target_fps": 20, "bitrate_kbps": 4500},
            "adaptive": False}})
        await lossless_on(v, "chromium")
        overlay = Overlay(v)

        async def keep_polling():
            while True:
                overlay.poll()
                await asyncio.sleep(0.05)
        poller = asyncio.ensure_future(keep_polling())

        async def text_covered():
            await drain_watched()
            return text_cells <= overlay.covered()
        # A loaded host takes its time to find the text still and to encode its tiles: the
        # wait fails once a whole minute brings no further Update.
        await until_progress("Updates covering the still text", 60, text_covered,
                             lambda: len(overlay.updates),
                             detail=lambda: f"of {len(text_cells)} cells, "
                                            f"{sorted(text_cells - overlay.covered())} "
                                            f"uncovered; {len(overlay.updates)} updates")
        check("Updates come on \"tiles\" and Fences on \"tiles-sync\"",
              overlay.channels.get(UPDATE) == {"tiles"} and
              overlay.channels.get(FENCE) == {"tiles-sync"}, overlay.channels)

        def of_text(updates):
            return [u for u in updates if tiles_of(u[2]) <= text_cells]

        shot = await screen(desk)
        bad = await mismatches(v, of_text(overlay.full_size()), shot)
        check("every Update of the text decodes to the screen's pixels", not bad,
              (len(overlay.updates), bad[:8], "picture sizes", overlay.resets))

        # The text's share of the picture's area, as the host rounds it.
        share = round(100.0 * layout["text"][2] * layout["text"][3] / (WIDTH * HEIGHT), 1)

        def coverages():
            return [m["payload"]["lossless_coverage_percent"] for m in v.control
                    if m.get("type") == "Stats" and
                    m["payload"].get("lossless_coverage_percent") is not None]

        async def coverage_at_share():
            return next((c for c in coverages() if abs(c - share) < 0.05), None)
        await until(f"Stats with lossless_coverage_percent at the text's share ({share} %)",
                    30, coverage_at_share, detail=lambda: (
                        [(m["payload"].get("fps"), m["payload"].get("screen_still"),
                          m["payload"].get("lossless_coverage_percent"))
                         for m in v.control if m.get("type") == "Stats"][-12:],
                        longest_gap(frames_in), len(frames_in)))

        # The marker turns white: its cells, and only they, are invalidated, then sent again
        # once still.
        overlay.poll()
        invalidated_before = len(overlay.invalidates)
        desk.pattern.write("marker 1\n")
        await desk.pattern.wait_line(r"^marker 1 ")
        t_flip = time.monotonic()
        marker_cells = tiles_of(layout["marker"])

        def invalidated():
            overlay.poll()
            out = set()
            for _, _, rect, _ in overlay.invalidates[invalidated_before:]:
                out |= tiles_of(rect)
            return out - counter_cells

        # Once Chromium shows the white marker, the host has sent the picture with it, and the
        # Invalidates went ahead of that picture.
        shown_before = len(marker_grey)

        async def marker_shown():
            await drain_watched()
            return any(g > 180 for g in marker_grey[shown_before:])
        await until_progress("chromium showing the white marker", 30, marker_shown,
                             lambda: len(decoded))

        async def marker_invalidated():
            return marker_cells <= invalidated()
        await until("Invalidates covering the marker", 30, marker_invalidated,
                    detail=lambda: sorted(invalidated()))

        async def marker_sent_again():
            await drain_watched()
            return marker_cells <= overlay.covered(since=t_flip)
        await until_progress("the marker's cells sent again", 60, marker_sent_again,
                             lambda: len(overlay.updates),
                             detail=lambda: sorted(overlay.covered(since=t_flip)))
        check("only the marker's cells were invalidated", invalidated() == marker_cells,
              sorted(invalidated() - marker_cells))
        shot = await screen(desk)
        again = of_text([u for u in overlay.full_size() if u[0] >= t_flip])
        bad = await mismatches(v, again, shot)
        check("the new Updates decode to the changed screen", again and not bad,
              (len(again), bad[:8]))

        await drain_watched()
        covered = overlay.covered()
        check("the gradient gets no Update", not covered & gradient_cells,
              sorted(covered & gradient_cells))
        # The planner knows only the pictures it is shown: while they come less than 300 ms
        # apart the counter never stands still; a loaded host that takes a picture less often
        # lets it look still, and then each Update of it must be taken back.
        def counter_records():
            """The seq of each Update of the counter's tile, and the last Update an Invalidate
            of it follows."""
            overlay.poll()
            return ([u[4] for u in overlay.full_size() if tiles_of(u[2]) & counter_cells],
                    max((i[3] for i in overlay.invalidates if tiles_of(i[2]) & counter_cells),
                        default=0))
        gap = longest_gap(frames_in)
        if gap < 0.3:
            check("the counter's tile gets no Update", not counter_records()[0],
                  (counter_records(), f"pictures at most {gap:.2f} s apart"))
        else:
            print(f"pictures up to {gap:.2f} s apart: the counter could look still", flush=True)

        async def counter_taken_back():
            sent, back = counter_records()
            return all(seq <= back for seq in sent)
        await until("an Invalidate after every Update of the counter's tile", 20,
                    counter_taken_back, detail=counter_records)

        # The fences up to here. A fence leaves ahead of its frame, and Chromium decodes late:
        # the checks wait until the wire and the decoder have both got past the newest one.
        overlay.poll()
        fences = list(overlay.fences)
        newest = fences[-1][2] if fences else None

        def past_newest(timestamps):
            return any(newer(t, newest) for t in timestamps)

        async def both_past():
            await drain_watched()
            return newest is None or (past_newest(wire_frames(tap.since(0))) and
                                      past_newest(decoded))
        await until_progress("the wire and chromium's decoder past the last Fence", 30,
                             both_past, lambda: len(decoded))
        check("the frames shown are among those decoded", shown and shown <= decoded,
              (len(shown), len(decoded), sorted(shown - decoded)[:8]))
        stats = await v.peer.stats()
        tap.drops()
        wire = wire_frames(tap.since(0))
        fenced = {rtp for _, _, rtp in fences}
        starts = {start for _, start, _ in fences}
        # The host names frames it sent, whole, in the clock of its own packets; what Chromium
        # handed to its decoder carries that same clock.
        not_whole = sorted(t for t in fenced | starts if not wire.get(t, (False,))[0])
        check("every Fence's rtp and from is a frame the host sent whole", fenced and
              (not not_whole if not tap.dropped else fenced | starts <= wire.keys()),
              (len(fenced), len(wire), not_whole[:8], {t: wire.get(t) for t in not_whole[:4]},
               f"the tap lost {tap.dropped} packets"))
        check("every frame chromium decoded is one the host sent", decoded <= wire.keys(),
              (len(decoded), sorted(decoded - wire.keys())[:8]))
        # Chromium that keeps up decodes every frame, every fenced one among them. Decoding
        # late it discards some (it says so: frames dropped, a keyframe asked for, packets
        # lost); only then may a fence name a frame it never decoded.
        undecoded = sorted(fenced - decoded)
        discarded = {k: stats.get(k, 0) for k in ("framesDropped", "pliCount", "packetsLost")}
        check("every Fence's rtp is a frame chromium decoded, unless it discarded frames",
              fenced & decoded and (not undecoded or any(discarded.values())),
              (len(fenced), len(fenced & decoded), undecoded[:8], discarded))
        if undecoded:
            print(f"{len(undecoded)} of {len(fenced)} fenced frames were sent whole and "
                  f"discarded by chromium ({discarded})", flush=True)
        poller.cancel()
        await v.close()
        await ended_on_host(desk, v)
    except BaseException:
        print("the host's last lines:\n" + "\n".join(host_log(desk).splitlines()[-40:]),
              flush=True)
        raise
    finally:
        tap.stop()
        await desk.stop()


async def viewer_closes(desk, label, other):
    """One aiortc session: tiles flow, the viewer closes `label`; the host must end the
    overlay, close `other`, and go on with the video."""
    what = f"closing \"{label}\""
    v = await within(f"{what}: admitted", 120, admitted(desk, "prompt"))
    await v.wait_frames(5, timeout=120)
    await lossless_on(v, what)
    overlay = Overlay(v)

    async def running():
        overlay.poll()
        return overlay.updates and overlay.fences
    await until(f"{what}: an Update and a Fence", 60, running,
                detail=lambda: (overlay.records, overlay.channels))

    ended = re.compile(r"\[tq_core::session\] \[debug\] Lossless tiles for " +
                       re.escape(v.host_viewer_id) + r" ended$", re.M)
    v.peer.close_channel(label)
    await v.wait_channel(other, "closed", timeout=60)

    async def ended_logged():
        return ended.search(host_log(desk))
    await until(f"{what}: the host's line that the tiles ended", 30, ended_logged)
    overlay.poll()
    at_close = (overlay.records, v.peer.frames, len(v.control))

    # Proof by progress, not by waiting a while: two more Stats ticks and 20 more frames.
    async def video_goes_on():
        return v.peer.frames >= at_close[1] + 20 and \
            sum(m.get("type") == "Stats" for m in v.control[at_close[2]:]) >= 2
    await until(f"{what}: video after the overlay ended", 60, video_goes_on,
                detail=lambda: (v.peer.frames, at_close))
    overlay.poll()
    check(f"{what}: one DEBUG line that the tiles ended", len(ended.findall(host_log(desk))) == 1,
          ended.findall(host_log(desk)))
    check(f"{what}: no tile record after both channels closed", overlay.records == at_close[0],
          (overlay.records, at_close[0]))
    after = latest_stats(v)
    check(f"{what}: Stats no longer carry the lossless figures",
          "lossless_coverage_percent" not in after and "lossless_kbps" not in after, after)
    check(f"{what}: the session goes on", v.end_reason() is None and
          not desk.host.matching(r"^host://session-ended " + re.escape(v.viewer_id or "-")),
          v.end_reason())
    await v.close()
    await ended_on_host(desk, v)


async def tile_channels():
    desk = await start_desk("--desk", log="info,tq_core::session=debug,tq_core::lossless=debug")
    try:
        await viewer_closes(desk, "tiles", "tiles-sync")
        await viewer_closes(desk, "tiles-sync", "tiles")
    finally:
        await desk.stop()
