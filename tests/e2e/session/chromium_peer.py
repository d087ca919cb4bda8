"""The Python side of chromium_peer.mjs: the same interface as viewer.AiortcPeer."""
import asyncio
import base64
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def is_tcp(candidate):
    """Whether an ICE candidate line names TCP as its transport (its third field)."""
    fields = candidate.split()
    return len(fields) > 2 and fields[2].lower() == "tcp"


class ChromiumPeer:
    def __init__(self, on_channel_message, on_channel_state, on_kick, on_local_candidate):
        self.on_message = on_channel_message
        self.on_state = on_channel_state
        self.kick = on_kick
        self.on_candidate = on_local_candidate
        self.proc = None
        self.pending = {}
        self.next_id = 0
        self.ready = None
        self.reader = None
        self.connection_state = "new"
        self.open_labels = set()
        # Set before the answer: keep the RTP timestamp of every frame for the decoder.
        self.record_frames = False
        # Set before the answer: leave out the host's TCP candidates, for a test that
        # watches, drops or shapes the media as UDP datagrams.
        self.udp_only = False

    async def _start(self):
        self.ready = asyncio.get_running_loop().create_future()
        self.proc = await asyncio.create_subprocess_exec(
            "node", os.path.join(HERE, "chromium_peer.mjs"), stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, limit=1 << 24)
        self.reader = asyncio.ensure_future(self._read())
        await asyncio.wait_for(self.ready, 60)

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                for f in self.pending.values():
                    if not f.done():
                        f.set_exception(RuntimeError("the Chromium viewer ended"))
                return
            m = json.loads(line)
            if "id" in m:
                f = self.pending.pop(m["id"], None)
                if f and not f.done():
                    if "error" in m:
                        f.set_exception(RuntimeError(m["error"]))
                    else:
                        f.set_result(m.get("result"))
                continue
            ev = m.get("ev")
            if ev == "ready":
                self.ready.set_result(True)
            elif ev == "candidate":
                self.on_candidate(m["candidate"], m.get("sdpMid"), m.get("sdpMLineIndex"))
            elif ev == "state":
                self.connection_state = m["state"]
                self.kick()
            elif ev == "open":
                if m["label"] not in self.open_labels:
                    self.open_labels.add(m["label"])
                    self.on_state(m["label"], "open")
            elif ev == "close":
                self.open_labels.discard(m["label"])
                self.on_state(m["label"], "closed")
            elif ev == "log":
                print(f"chromium viewer: {m.get('text')}", flush=True)
            elif ev == "message":
                data = m["text"] if "text" in m else base64.b64decode(m["b64"])
                self.on_message(m["label"], data)

    async def _call(self, op, wait=60, **args):
        self.next_id += 1
        f = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = f
        self.proc.stdin.write((json.dumps({"id": self.next_id, "op": op, **args}) + "\n").encode())
        await self.proc.stdin.drain()
        return await asyncio.wait_for(f, wait)

    async def answer(self, offer_sdp, ice_servers=None, relay_only=False):
        if self.proc is None:
            await self._start()
        if self.udp_only:
            offer_sdp = "".join(line for line in offer_sdp.splitlines(keepends=True)
                                if not (line.startswith("a=candidate:") and is_tcp(line)))
        r = await self._call("answer", sdp=offer_sdp, iceServers=ice_servers or [],
                             relay=relay_only, recordFrames=self.record_frames)
        return r["sdp"]

    async def add_candidate(self, candidate, sdp_mid, sdp_mline_index):
        if candidate and not (self.udp_only and is_tcp(candidate)):
            await self._call("candidate", candidate=candidate, sdpMid=sdp_mid,
                             sdpMLineIndex=sdp_mline_index)

    def send(self, label, data):
        if label not in self.open_labels:
            return False
        asyncio.get_running_loop().create_task(self._call("send", label=label, data=data))
        return True

    def open_channel(self, label):
        asyncio.get_running_loop().create_task(self._call("open", label=label))

    async def download_in_page(self, transfer_id, path, block, size, timeout):
        """One whole download run inside the page, checked there against the content that
        write_random makes of `block` for `size` bytes; the page's report (chromium_peer.mjs)."""
        return await self._call("download", wait=timeout, transferId=transfer_id, path=path,
                                block=base64.b64encode(block).decode(), size=size)

    async def upload_in_page(self, transfer_id, path, block, size, window, timeout):
        """One whole upload of that content run inside the page; the page's report."""
        return await self._call("upload", wait=timeout, transferId=transfer_id, path=path,
                                block=base64.b64encode(block).decode(), size=size,
                                window=window)

    async def stats(self):
        if self.proc is None:
            return {"framesDecoded": 0, "connectionState": "new"}
        return await self._call("stats")

    async def pixels(self, points):
        return await self._call("pixels", points=[list(p) for p in points])

    async def png(self, data):
        """(width, height, RGB bytes) of a PNG as the page decodes it."""
        r = await self._call("png", b64=base64.b64encode(data).decode())
        return r["width"], r["height"], base64.b64decode(r["rgb"])

    async def frames(self):
        """The RTP timestamps of the video frames handed to the decoder since the last call
        (with record_frames)."""
        return await self._call("frames")

    async def watch(self, points):
        return await self._call("watch", points=[list(p) for p in points])

    async def watched(self):
        return await self._call("watched")

    async def close(self):
        if self.proc and self.proc.returncode is None:
            self.proc.stdin.close()
            try:
                await asyncio.wait_for(self.proc.wait(), 30)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
