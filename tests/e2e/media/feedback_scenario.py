"""The host's video steered by headless Chromium's own RTCP (picture_scenarios.py's `feedback`
and `rate` groups), inside run_in_netns.sh's namespace, where every packet between the peers
passes lo (the viewer keeps to UDP):

  - every video RTP packet on the wire to Chromium carries abs-send-time (advancing) and a
    zero playout-delay, under the ids both sides agreed on;
  - the host's Stats show a real round trip, Chromium's estimate and the delivered rate;
  - on the clean path the target rises to the local ceiling (reason "recovery");
  - a few percent of random loss on every UDP packet: Chromium's NACKs are answered, the
    target stays off the floor and comes back (reason "recovery");
  - a bandwidth limit on the video (a token bucket on lo): the target is cut to it, the sent
    rate settles under it while Chromium decodes on (no freeze), and the target climbs past it
    once it is lifted;
  - video RTP dropped on its way in for a few seconds (the NACKed retransmissions too, so the
    loss cannot be repaired): Chromium asks for a keyframe by PLI, the host forces one, its
    keyframe report counts the request, and decoding goes on.

Every wait has a deadline, or fails once the viewer stops making progress, and names the
step it was waiting for.
"""
import asyncio
import os
import re
import socket
import statistics
import struct
import subprocess
import threading
import time

import harness
from common import check, admitted, ended_on_host
from harness import PIN
from media_desk import HEIGHT, WIDTH, host_log, keyframe_reports, start_desk, until, \
    until_progress

VIDEO_PT = 102
ABS_SEND_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"
PLAYOUT_DELAY = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
FLOOR_KBPS = 300  # the first rung's floor at the default preset
LOSS_PERCENT = 3
LIMIT_KBPS = 500
# A local network's ceiling for 1280x720 at 60 fps: 20,000 kbit/s per 124,416,000 pixels/s.
LOCAL_CEILING_KBPS = round(WIDTH * HEIGHT * 60 * 20000 / 124416000)
OUTAGE_S = 3.5


def trajectory(stats):
    return [(s.get("rate_reason"), s.get("target_bitrate_kbps"), s.get("bitrate_kbps"),
             s.get("receiver_loss_percent"), s.get("fps"), s.get("target_fps"),
             s.get("screen_still"), s.get("video_error")) for s in stats]


class WireTap:
    """The video RTP packets leaving on any interface of the namespace: their arrival time
    and first bytes, from a packet socket read by a thread of its own.

    The host hands runs of datagrams to the kernel as one segmented send, and lo carries such
    a run whole: the tap asks for each packet's offload header and cuts a run back into its
    datagrams, so that every RTP packet is seen, not only the first of each run."""

    OUTGOING = 4  # PACKET_OUTGOING: each packet is seen leaving and arriving
    SOL_PACKET, PACKET_STATISTICS, PACKET_VNET_HDR = 263, 6, 15
    SO_RCVBUFFORCE = 33
    VNET_HDR = struct.Struct("<BBHHHH")  # flags, gso_type, hdr_len, gso_size, csum_*
    GSO_UDP_L4 = 5

    def __init__(self, limit=100000):
        self.packets = []
        self.limit = limit
        self.dropped = 0
        # Every interface: the peers' pair may run over lo or over the veth pair, and ICE may
        # move from one to the other.
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        # Room for the bursts a loaded machine lets pile up before this thread reads them;
        # the kernel counts what still did not fit (drops()).
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, self.SO_RCVBUFFORCE, 64 << 20)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.sock.setsockopt(self.SOL_PACKET, self.PACKET_VNET_HDR, 1)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                frame, addr = self.sock.recvfrom(1 << 17)
            except socket.timeout:
                continue
            if addr[2] != self.OUTGOING or len(self.packets) >= self.limit:
                continue
            _, gso_type, _, gso_size, _, _ = self.VNET_HDR.unpack_from(frame)
            payload = udp_payload(frame[self.VNET_HDR.size + 14:])
            if not payload:
                continue
            step = gso_size if gso_type & 0x7F == self.GSO_UDP_L4 and gso_size else len(payload)
            now = time.monotonic()
            for at in range(0, len(payload), step):
                rtp = payload[at:at + step]
                if len(rtp) >= 12 and rtp[0] >> 6 == 2 and rtp[1] & 0x7F == VIDEO_PT:
                    self.packets.append((now, bytes(rtp[:96])))

    def since(self, t):
        return [p for at, p in self.packets if at >= t]

    def drops(self):
        """The packets the kernel could not queue for this tap so far (of every kind)."""
        if self.sock.fileno() >= 0:
            _, dropped = struct.unpack("II", self.sock.getsockopt(
                self.SOL_PACKET, self.PACKET_STATISTICS, 8))
            self.dropped += dropped  # reading the statistics resets them
        return self.dropped

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.drops()
        self.sock.close()


def udp_payload(ip):
    if len(ip) < 40:
        return None
    if ip[0] >> 4 == 4 and ip[9] == 17:
        return ip[(ip[0] & 0x0F) * 4 + 8:]
    if ip[0] >> 4 == 6 and ip[6] == 17:
        return ip[48:]
    return None


def rtp_extensions(rtp):
    """{id: bytes} of an RTP packet's header extensions (one- and two-byte forms)."""
    if not rtp[0] & 0x10:
        return {}
    at = 12 + 4 * (rtp[0] & 0x0F)
    if len(rtp) < at + 4:
        return None
    profile, words = struct.unpack_from("!HH", rtp, at)
    body = rtp[at + 4:at + 4 + 4 * words]
    out, i = {}, 0
    while i < len(body):
        if profile == 0xBEDE:
            b = body[i]
            if b == 0:
                i += 1
                continue
            ident, size, i = b >> 4, (b & 0x0F) + 1, i + 1
            if ident == 15:
                break
        elif profile & 0xFFF0 == 0x1000 and i + 1 < len(body):
            ident, size, i = body[i], body[i + 1], i + 2
            if ident == 0:
                continue
        else:
            return None
        out[ident] = body[i:i + size]
        i += size
    return out


def extension_ids(sdp):
    """{uri: id} of the video section's a=extmap lines."""
    video = sdp[sdp.find("m=video"):]
    cut = video.find("\nm=", 1)
    video = video if cut < 0 else video[:cut]
    return {uri: int(i) for i, uri in re.findall(r"a=extmap:(\d+)(?:/\S+)? (\S+)", video)}


def stamps_check(packets, abs_id, playout_id):
    """(packets missing an extension, packets with a playout-delay other than 0/0, stamps
    that went back), the abs-send-time stamps read as 6.18 fixed-point seconds mod 64 s."""
    missing, playout_bad, backwards, last = 0, 0, 0, None
    for p in packets:
        ext = rtp_extensions(p) or {}
        if abs_id not in ext or playout_id not in ext or len(ext[abs_id]) != 3:
            missing += 1
            continue
        if ext[playout_id] != b"\x00\x00\x00":
            playout_bad += 1
        v = int.from_bytes(ext[abs_id], "big")
        if last is not None and (v - last) % (1 << 24) > (1 << 23):
            backwards += 1
        last = v
    return missing, playout_bad, backwards


def udp_receive_drops():
    """Datagrams this namespace's kernel dropped for a full socket receive buffer."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def nft(*rule):
    subprocess.run(["nft", *rule], check=True)


def stats_since(v, t):
    return [m["payload"] for at, m in v.stamped if m and at >= t and m.get("type") == "Stats"]


async def chromium(v):
    s = await asyncio.wait_for(v.peer.stats(), 30)
    return s


# Chromium decoding nothing for this long is a frozen picture, however slowly the host runs.
FREEZE_S = 10


async def decoding_goes_on(v, what, more=10):
    """Waits for Chromium to decode `more` frames; fails once it decodes none for FREEZE_S."""
    base = await chromium(v)
    t0 = time.monotonic()
    last = [base]

    async def probe():
        last[0] = await chromium(v)
        return last[0]["framesDecoded"] >= base["framesDecoded"] + more
    await until_progress(f"{what}: {more} more frames decoded", FREEZE_S, probe,
                         lambda: last[0]["framesDecoded"],
                         detail=lambda: (base, last[0], trajectory(stats_since(v, t0))))


async def clean_path(v, tap, ids, t_live):
    def having(field):
        async def probe():
            return next((s for s in stats_since(v, t_live) if s.get(field) is not None), None)
        return probe
    full = {}
    for field, what in (("rtt_ms", "a round trip"), ("receiver_estimate_kbps",
                        "Chromium's estimate"), ("receiver_rate_kbps", "the delivered rate")):
        s = await until(f"Stats with {what}", 30, having(field),
                        detail=lambda: stats_since(v, t_live)[-2:])
        full.update({k: x for k, x in s.items() if k not in full})
    check("Stats: a real round trip, a receiver estimate and a delivered rate",
          0 <= full["rtt_ms"] < 10000 and full["receiver_estimate_kbps"] > 0 and
          full["receiver_rate_kbps"] > 0, full)

    async def sending():
        return next((s for s in stats_since(v, t_live) if s["bitrate_kbps"] > 0 and
                     s["fps"] > 0 and s.get("encoder_name")), None)
    await until("Stats with a bitrate, a frame rate and the encoder's name", 30, sending,
                detail=lambda: stats_since(v, t_live)[-2:])

    async def at_ceiling():
        return next((s for s in stats_since(v, t_live) if s.get("rate_reason") == "recovery"
                     and s.get("target_bitrate_kbps") == LOCAL_CEILING_KBPS), None)
    await until(f"clean path: the target at the local ceiling of {LOCAL_CEILING_KBPS} kbit/s",
                30, at_ceiling, detail=lambda: trajectory(stats_since(v, t_live)))

    if ABS_SEND_TIME in ids and PLAYOUT_DELAY in ids:
        wire = tap.since(t_live)
        missing, playout_bad, backwards = stamps_check(wire, ids[ABS_SEND_TIME],
                                                       ids[PLAYOUT_DELAY])
        check("every video packet carries both stamps", wire and missing == 0,
              (len(wire), missing))
        check("playout-delay is 0/0 throughout", playout_bad == 0, playout_bad)
        check("abs-send-time never goes back", backwards == 0, backwards)


async def random_loss(v):
    """A few percent of every UDP packet dropped both ways, with no limit."""
    t_loss = time.monotonic()
    drops = udp_receive_drops()
    before = await chromium(v)
    nft("add", "rule", "inet", "tq", "input", "meta", "l4proto", "udp", "numgen", "random",
        "mod", "100", "<", str(LOSS_PERCENT), "drop")

    async def recovered():
        seen = stats_since(v, t_loss)
        cut = max((i for i, s in enumerate(seen) if s.get("rate_reason") == "loss"), default=-1)
        return seen if any(s.get("rate_reason") == "recovery" for s in seen[cut + 1:]) and \
            len(seen) >= 15 else None
    try:
        seen = await until(f"under {LOSS_PERCENT} % loss: 15 Stats and a recovery after the "
                           "last loss cut", 45, recovered, interval=0.5,
                           detail=lambda: trajectory(stats_since(v, t_loss)))
    finally:
        nft("flush", "chain", "inet", "tq", "input")
        # Loss beyond the rule's: datagrams a receiver did not read in time.
        print(f"under loss, full receive buffers dropped {udp_receive_drops() - drops} datagrams",
              flush=True)
    after = await chromium(v)
    check("under loss chromium sent NACKs", after["nackCount"] > before["nackCount"],
          (before["nackCount"], after["nackCount"]))
    nacked = [s.get("nack_packets") or 0 for s in seen]
    check("under loss the host counted NACKed packets", max(nacked) > 0, nacked)
    targets = [s.get("target_bitrate_kbps") for s in seen]
    check("under loss the target stays off the floor",
          all(t is not None and t > FLOOR_KBPS for t in targets), trajectory(seen))
    cuts = sum(1 for a, b in zip(seen, seen[1:]) if b.get("rate_reason") == "loss" and
               (b.get("target_bitrate_kbps") or 0) < (a.get("target_bitrate_kbps") or 0))
    check("under loss at most two cuts (one and its verification)", cuts <= 2, trajectory(seen))
    await decoding_goes_on(v, "after the loss")


async def bandwidth_limit(v):
    """lo limited to LIMIT_KBPS with a queue: the controller cuts, the sent rate settles under
    the limit while Chromium goes on decoding, and the target climbs back once it is lifted."""
    # A limit bites only on video that needs more: wait for the host to report sending more
    # (a slow host sends fewer, and so smaller, frames than its target allows).
    t_need = time.monotonic()

    async def needs_more():
        return next((s for s in stats_since(v, t_need)
                     if (s.get("bitrate_kbps") or 0) > LIMIT_KBPS), None)
    await until(f"the video sending more than {LIMIT_KBPS} kbit/s", 30, needs_more,
                detail=lambda: trajectory(stats_since(v, t_need)))
    t_limit = time.monotonic()
    # Only the video is held to the limit, as on a link whose downstream is the narrow part:
    # the viewer's RTCP and the data channels go past it. A token bucket with a bucket of
    # about one datagram holds it there: it cuts each run of datagrams the host hands over
    # at once back into datagrams, and queues at most about 20 of them.
    for rule in (["qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "1"],
                 ["class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate",
                  "10gbit"],
                 ["class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate",
                  "10gbit"],
                 ["qdisc", "add", "dev", "lo", "parent", "1:2", "tbf", "rate",
                  f"{LIMIT_KBPS}kbit", "burst", "1600", "limit", "24000"],
                 ["filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1",
                  "u32", "match", "ip", "protocol", "17", "0xff", "match", "u8",
                  hex(VIDEO_PT), "0x7f", "at", "29", "flowid", "1:2"]):
        subprocess.run(["tc", *rule], check=True, stderr=subprocess.DEVNULL)
    lifted = False
    try:
        # The cut lands under what the viewer was measured to take, and that measure, like the
        # sent rate below, comes within 10 % of the limit.
        async def cut():
            return next((s for s in stats_since(v, t_limit) if s.get("rate_reason") in
                         ("loss", "delay", "receiver_estimate") and
                         (s.get("target_bitrate_kbps") or 1 << 30) <= LIMIT_KBPS * 1.1), None)
        await until(f"under a {LIMIT_KBPS} kbit/s limit: the target cut to it", 20, cut,
                    detail=lambda: trajectory(stats_since(v, t_limit)))
        t_cut = time.monotonic()
        # Decoding goes on under the limit (30 more frames, with no freeze on the way), and
        # the sent rate has had eight Stats to settle.
        await decoding_goes_on(v, "under the limit", more=30)

        async def settled():
            seen = stats_since(v, t_cut)
            return seen[-5:] if len(seen) >= 8 else None
        tail = await until("under the limit: eight Stats after the cut", 30, settled)
        sent = [s["bitrate_kbps"] for s in tail]
        check(f"under the limit the sent rate settles at or under {LIMIT_KBPS} kbit/s",
              statistics.median(sent) <= LIMIT_KBPS * 1.1, trajectory(stats_since(v, t_limit)))
        # Probing, the target may stand a little over the limit while it holds; past the
        # limit means past all of that.
        held = max([LIMIT_KBPS * 1.1] + [s.get("target_bitrate_kbps") or 0
                                         for s in stats_since(v, t_cut)])
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
        lifted = True
        t_lift = time.monotonic()

        async def climbed():
            return next((s for s in stats_since(v, t_lift)
                         if (s.get("target_bitrate_kbps") or 0) > held), None)
        # Half a minute when the host has the CPU it needs. A host short of CPU sends less than
        # its target, and the target climbs more slowly: from the floor, on two loaded cores, it
        # took up to 40 s; in a whole-suite run on eight busy cores, over 45 s (the host sent
        # about 220 kbit/s, and the target stood at 462 for 17 s of it).
        await until(f"the limit lifted: the target climbs back past it ({held:.0f} kbit/s)",
                    90, climbed,
                    detail=lambda: trajectory(stats_since(v, t_limit)))
    finally:
        if not lifted:
            subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=False)


async def outage(v, desk):
    """The video alone dropped on its way in for a few seconds: the NACKs get through, their
    answers do not, so the loss cannot be repaired and Chromium asks for a keyframe."""
    before = await chromium(v)
    mark = len(keyframe_reports(desk))
    nft("add", "rule", "inet", "tq", "input", "udp", "length", ">", "20", "@th,64,2", "2",
        "@th,73,7", str(VIDEO_PT), "drop")
    await asyncio.sleep(OUTAGE_S)  # the outage itself, not a wait for an event
    nft("flush", "chain", "inet", "tq", "input")

    async def keyframe_decoded():
        s = await chromium(v)
        return s if s["pliCount"] > before["pliCount"] and \
            s["keyFramesDecoded"] > before["keyFramesDecoded"] else None
    after = await until("after the outage: PLI sent and a keyframe decoded", 30,
                        keyframe_decoded)
    check("chromium asked by PLI", after["pliCount"] > before["pliCount"], (before, after))
    await decoding_goes_on(v, "after the outage")

    async def counted():
        return next((r for r in keyframe_reports(desk)[mark:] if r[1] >= 1 and r[3] >= 1), None)
    report = await until("the keyframe report counting the PLI", 20, counted)
    check("the keyframe report counts RTCP requests and a forced keyframe", report, report)


async def scenario(rate):
    # lo passes a segmented send of the host (a run of datagrams) whole, where a real link
    # carries datagrams: without this the random loss below would drop whole runs at once.
    subprocess.run(["ip", "link", "set", "dev", "lo", "gso_max_segs", "1"], check=True)
    nft("add", "table", "inet", "tq")
    nft("add", "chain", "inet", "tq", "input", "{ type filter hook input priority 0; }")
    tap = WireTap()
    noise = None
    desk = None
    try:
        desk = await start_desk("--moving")
        answers = []
        # Over UDP: the tap, the loss and the limit below are of datagrams.
        v = await admitted(desk, "pin", PIN, peer="chromium",
                           answer_filter=lambda a: answers.append(a) or a,
                           prepare=lambda v: setattr(v.peer, "udp_only", True))
        check("chromium: proved", await v.proved(), v.auth_error)
        await v.wait_frames(10)
        t_live = time.monotonic()
        ids = extension_ids(answers[0]) if answers else {}
        check("chromium's answer keeps abs-send-time and playout-delay",
              ABS_SEND_TIME in ids and PLAYOUT_DELAY in ids, ids)
        # The outage comes last: it leaves the target on the floor, climbing slowly.
        await clean_path(v, tap, ids, t_live)
        if rate:
            # From here on a patch of noise the encoder cannot compress, so that there are
            # packets to lose and the video needs more than the limit.
            noise = await harness.Process("noise").start(
                [os.environ["TQ_NOISE_WINDOW"], "0", str(HEIGHT - 128), "128", "128"],
                env=desk.env())
            await noise.wait_line("^ready$")
            await random_loss(v)
            await bandwidth_limit(v)
        else:
            await outage(v, desk)
        await v.close()
        await ended_on_host(desk, v)
    except BaseException:
        if desk:
            print("the host's last lines:\n" + "\n".join(host_log(desk).splitlines()[-40:]),
                  flush=True)
        raise
    finally:
        tap.stop()
        if noise:
            await noise.stop()
        if desk:
            await desk.stop()


async def feedback():
    """The stamps, Stats, the clean climb and the outage."""
    await scenario(rate=False)


async def rate():
    """The clean climb, random loss and the bandwidth limit."""
    await scenario(rate=True)
