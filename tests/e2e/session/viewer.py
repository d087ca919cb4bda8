"""The host session's test viewer: signaling, answer, trickle, the key exchange on "control",
scripted control and input messages, and the decoded picture.

The WebRTC end is pluggable: `AiortcPeer` (aiortc, decoded with PyAV) in this process, or
`chromium_peer.ChromiumPeer` (headless Chromium, driven over a pipe). The session logic is the
same for both, so every scenario runs against either.
"""
import asyncio
import base64
import json
import time

import aioice.ice
import websockets
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

import pake_viewer

WAIT = 60.0  # upper bound on any one wait for progress; never a timing assertion


class Timeout(AssertionError):
    pass


class Events:
    """A list of what happened, and waits on it."""

    def __init__(self):
        self.items = []
        self.cond = asyncio.Condition()

    async def add(self, item):
        async with self.cond:
            self.items.append(item)
            self.cond.notify_all()

    def add_soon(self, item):
        asyncio.get_running_loop().create_task(self.add(item))

    async def wait_for(self, pred, timeout=WAIT, what="an event"):
        async def waiting():
            async with self.cond:
                while True:
                    r = pred(self.items)
                    if r:
                        return r
                    await self.cond.wait()
        try:
            return await asyncio.wait_for(waiting(), timeout)
        except asyncio.TimeoutError:
            recent = [repr(i)[:160] for i in self.items[-12:]]
            raise Timeout(f"no {what} within {timeout} s; had {recent}")

    async def poke(self):
        async with self.cond:
            self.cond.notify_all()


class AiortcPeer:
    """aiortc as the viewer's WebRTC end. Video frames are decoded by aiortc's PyAV decoder."""

    def __init__(self, on_channel_message, on_channel_state, on_kick):
        self.on_message = on_channel_message
        self.on_state = on_channel_state
        self.kick = on_kick
        self.pc = None
        self.channels = {}
        self.frames = 0
        self.last_frame = None
        self.first_frame_at = None
        self.connection_state = "new"
        self.on_frame = None  # called with each decoded av.VideoFrame and its arrival time

    async def answer(self, offer_sdp, ice_servers=None, relay_only=False):
        servers = [RTCIceServer(urls=s["urls"], username=s.get("username"),
                                credential=s.get("credential")) for s in (ice_servers or [])]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        pc = self.pc

        @pc.on("connectionstatechange")
        def _state():
            self.connection_state = pc.connectionState
            self.kick()

        @pc.on("datachannel")
        def _channel(channel):
            self.channels[channel.label] = channel
            self.on_state(channel.label, "open")

            @channel.on("message")
            def _m(message):
                self.on_message(channel.label, message)

            @channel.on("close")
            def _c():
                self.on_state(channel.label, "closed")

        @pc.on("track")
        def _track(track):
            if track.kind == "video":
                asyncio.ensure_future(self._decode(track))

        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        return pc.localDescription.sdp

    async def _decode(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            now = time.monotonic()
            self.frames += 1
            self.last_frame = frame
            if self.first_frame_at is None:
                self.first_frame_at = now
            if self.on_frame:
                self.on_frame(frame, now)
            self.kick()

    async def add_candidate(self, candidate, sdp_mid, sdp_mline_index):
        if not candidate:
            return
        text = candidate[len("candidate:"):] if candidate.startswith("candidate:") else candidate
        c = candidate_from_sdp(text)
        c.sdpMid = sdp_mid
        c.sdpMLineIndex = sdp_mline_index
        await self.pc.addIceCandidate(c)

    def send(self, label, data):
        ch = self.channels.get(label)
        if ch is None or ch.readyState != "open":
            return False
        ch.send(data)
        return True

    def open_channel(self, label):
        ch = self.pc.createDataChannel(label)
        self.channels[label] = ch

        @ch.on("open")
        def _o():
            self.on_state(label, "open")

        @ch.on("close")
        def _c():
            self.on_state(label, "closed")

    def close_channel(self, label):
        """Closes a channel as a viewer that is done with it (a stream reset)."""
        self.channels[label].close()

    async def pixels(self, points):
        """RGB at each (fx, fy) fraction of the last decoded frame, and its size."""
        f = self.last_frame
        if f is None:
            return None
        rgb = f.to_ndarray(format="rgb24")
        h, w = rgb.shape[0], rgb.shape[1]
        out = [[int(v) for v in rgb[min(h - 1, int(fy * h)), min(w - 1, int(fx * w))]]
               for fx, fy in points]
        return {"width": w, "height": h, "rgb": out}

    async def stats(self):
        return {"framesDecoded": self.frames, "connectionState": self.connection_state}

    async def close(self):
        if self.pc:
            await self.pc.close()


class Viewer:
    """One viewer session against a host, through its signaling server."""

    def __init__(self, url, target_id, auth_kind="prompt", secret="", peer="aiortc",
                 session_kind="desktop", caller_name="Test Viewer", ice_servers=None,
                 relay_only=False, auto_auth=True, answer_filter=None, confirm_anyway=True):
        self.url = url
        self.target_id = target_id
        self.auth_kind = auth_kind
        self.secret = secret
        self.session_kind = session_kind
        self.caller_name = caller_name
        self.ice_servers = ice_servers
        self.relay_only = relay_only
        self.auto_auth = auto_auth
        self.answer_filter = answer_filter
        self.confirm_anyway = confirm_anyway
        self.events = Events()
        self.signals = []      # signaling messages received, in order
        self.control = []      # control messages received, parsed
        self.raw_control = []  # texts as received
        self.stamped = []      # (monotonic time of arrival, message)
        self.channel_states = []
        self.host_fp = None
        self.viewer_fp = None
        self.exchange = None
        self.auth_error = None
        self.viewer_id = None
        self.host_client_id = None
        self.started_at = None
        self.ws = None
        self._tasks = []
        if peer == "aiortc":
            self.peer = AiortcPeer(self._on_channel_message, self._on_channel_state, self._kick)
        else:
            import chromium_peer
            self.peer = chromium_peer.ChromiumPeer(self._on_channel_message,
                                                   self._on_channel_state, self._kick,
                                                   self._on_local_candidate)

    # ---- plumbing ----
    def _kick(self):
        asyncio.get_running_loop().create_task(self.events.poke())

    def _on_channel_state(self, label, state):
        self.channel_states.append((label, state))
        self.events.add_soon(("channel", label, state))
        if label == "control" and state == "open" and self.auto_auth and \
                self.auth_kind not in ("prompt",):
            self.start_auth()

    def _on_channel_message(self, label, message):
        if label != "control":
            self.events.add_soon(("message", label, message))
            return
        text = message if isinstance(message, str) else message.decode("utf-8", "replace")
        self.raw_control.append(text)
        self.stamped.append((time.monotonic(), None))
        try:
            m = json.loads(text)
        except ValueError:
            m = {"type": "<not json>", "text": text}
        self.control.append(m)
        self.stamped[-1] = (self.stamped[-1][0], m)
        if m.get("type") == "AuthReply" and self.exchange is not None:
            p = m.get("payload") or {}
            try:
                mac = self.exchange.on_reply(p.get("y", ""), p.get("mac", ""), self.host_fp,
                                             self.viewer_fp)
                self.send_control({"type": "AuthConfirm", "payload": {"mac": mac}})
            except ValueError as e:
                self.auth_error = str(e)
                if self.confirm_anyway:
                    # As a guesser would: the host must find the wrong code itself.
                    self.send_control({"type": "AuthConfirm", "payload": {
                        "mac": self.exchange.unchecked_confirm(p.get("y", ""), self.host_fp,
                                                               self.viewer_fp)}})
        self.events.add_soon(("control", m))

    def _on_local_candidate(self, candidate, mid, mline):
        self._send_signal({"type": "IceCandidate", "payload": {
            "target_id": self.host_client_id, "candidate": candidate, "sdp_mid": mid,
            "sdp_mline_index": mline}})

    def _send_signal(self, m):
        asyncio.get_running_loop().create_task(self.ws.send(json.dumps(m)))

    async def _read_signaling(self):
        try:
            async for text in self.ws:
                m = json.loads(text)
                self.signals.append(m)
                t, p = m.get("type"), m.get("payload") or {}
                if t == "ConnectionResponse":
                    self.viewer_id = p.get("viewer_id")
                elif t == "Offer":
                    self.host_client_id = p["target_id"]
                    self.host_fp = pake_viewer.sdp_fingerprint(p["sdp"])
                    answer = await self.peer.answer(p["sdp"], self.ice_servers, self.relay_only)
                    self.viewer_fp = pake_viewer.sdp_fingerprint(answer)
                    sent = self.answer_filter(answer) if self.answer_filter else answer
                    await self.ws.send(json.dumps({"type": "Answer", "payload": {
                        "target_id": self.host_client_id, "sdp": sent}}))
                elif t == "IceCandidate":
                    await self.peer.add_candidate(p.get("candidate"), p.get("sdp_mid"),
                                                  p.get("sdp_mline_index"))
                await self.events.add(("signal", m))
        except websockets.ConnectionClosed:
            pass
        await self.events.add(("signaling closed",))

    # ---- the session ----
    async def connect(self):
        self.started_at = time.monotonic()
        self.ws = await websockets.connect(self.url, max_size=None)
        self._tasks.append(asyncio.ensure_future(self._read_signaling()))
        await self.ws.send(json.dumps({"type": "ConnectToHost", "payload": {
            "target_id": self.target_id, "pin": "", "auth_kind": self.auth_kind,
            "caller_name": self.caller_name, "session_kind": self.session_kind}}))

    def start_auth(self, kind=None):
        self.exchange = pake_viewer.ViewerExchange(kind or self.auth_kind, self.secret,
                                                   self.target_id)
        self.send_control({"type": "AuthStart", "payload": self.exchange.start()})

    def send_control(self, m):
        return self.peer.send("control", m if isinstance(m, str) else json.dumps(m))

    def send_input(self, m):
        return self.peer.send("input", json.dumps(m))

    def response(self):
        for m in self.signals:
            if m.get("type") == "ConnectionResponse":
                return m["payload"]
        return None

    def end_reason(self):
        for m in self.signals:
            if m.get("type") == "EndSession":
                return (m.get("payload") or {}).get("reason") or ""
        return None

    def of_type(self, t):
        return [m for m in self.control if m.get("type") == t]

    async def wait_signal(self, t, timeout=WAIT):
        return await self.events.wait_for(
            lambda _: next((m for m in self.signals if m.get("type") == t), None), timeout,
            f"signaling {t}")

    async def wait_control(self, t, count=1, timeout=WAIT):
        return await self.events.wait_for(
            lambda _: self.of_type(t)[count - 1] if len(self.of_type(t)) >= count else None,
            timeout, f"{count} control {t}")

    async def wait_channel(self, label, state="open", timeout=WAIT):
        return await self.events.wait_for(lambda _: (label, state) in self.channel_states,
                                          timeout, f"channel {label} {state}")

    async def wait_frames(self, n, timeout=WAIT):
        async def enough():
            while (await self.peer.stats())["framesDecoded"] < n:
                await asyncio.sleep(0.1)
        try:
            await asyncio.wait_for(enough(), timeout)
        except asyncio.TimeoutError:
            raise Timeout(f"fewer than {n} frames decoded within {timeout} s")

    async def proved(self, timeout=WAIT):
        r = await self.wait_control("AuthResult", timeout=timeout)
        return r["payload"].get("ok") is True and self.exchange is not None and \
            self.exchange.host_verified

    async def close(self):
        for t in self._tasks:
            t.cancel()
        if self.ws:
            await self.ws.close()
        await self.peer.close()
