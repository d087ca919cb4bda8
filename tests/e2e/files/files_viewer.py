"""A viewer of the host's "files" channel on top of the session tests' viewer: requests,
replies kept in order, and whole downloads and uploads checked by SHA-256."""
import asyncio
import base64
import hashlib
import json
import os
import sys

SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session")
sys.path.insert(0, SESSION)

from viewer import Events, Viewer  # noqa: E402

CHUNK = 12288
START_ACK = 18446744073709551615
WAIT = 120.0


class FilesViewer(Viewer):
    """Keeps the "files" channel's messages apart from the session's event list: a transfer
    of hundreds of MiB would make that list (and every wait on it) far too long."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.files = []             # replies other than chunks and acks, parsed
        self.files_events = Events()
        self.transfers = {}         # transfer_id → Transfer

    def _on_channel_message(self, label, message):
        if label != "files":
            return super()._on_channel_message(label, message)
        text = message if isinstance(message, str) else message.decode("utf-8", "replace")
        m = json.loads(text)
        t, p = m.get("type"), m.get("payload") or {}
        tr = self.transfers.get(p.get("transfer_id"))
        if tr is not None and tr.take(t, p):
            self._kick_files()
            return
        self.files.append(m)
        self._kick_files()

    def _kick_files(self):
        asyncio.get_running_loop().create_task(self.files_events.poke())

    def send_files(self, m):
        return self.peer.send("files", json.dumps(m))

    async def request(self, kind, reply_types=("DirectoryContents", "OpError"), **payload):
        """Sends one request; its reply (the next message of one of `reply_types`)."""
        mark = len(self.files)
        if not self.send_files({"type": kind, "payload": payload}):
            raise AssertionError("the files channel is not open")
        return await self.wait_files(reply_types, start=mark)

    async def wait_files(self, types, start=0, timeout=WAIT, pred=None):
        def found(_):
            for m in self.files[start:]:
                if m.get("type") in types and (pred is None or pred(m)):
                    return m
            return None
        return await self.files_events.wait_for(found, timeout, f"files {types}")

    async def wait_transfer(self, tr, pred, timeout=WAIT):
        return await self.files_events.wait_for(lambda _: pred(tr), timeout,
                                                f"transfer {tr.id} {tr.summary()}")

    def download(self, transfer_id, path):
        tr = Transfer(transfer_id)
        self.transfers[transfer_id] = tr
        self.send_files({"type": "DownloadStart",
                         "payload": {"transfer_id": transfer_id, "remote_path": path}})
        return tr

    async def upload(self, transfer_id, path, source, window=64, stop_after=None):
        """Sends the file `source` in 12,288-byte chunks with at most `window` unacknowledged;
        returns the Transfer once the host ended it (or after `stop_after` chunks)."""
        size = os.path.getsize(source)
        tr = Transfer(transfer_id)
        self.transfers[transfer_id] = tr
        self.send_files({"type": "UploadStart", "payload": {
            "transfer_id": transfer_id, "remote_path": path, "file_size": size}})
        await self.wait_transfer(tr, lambda t: t.start_acked or t.ended)
        if tr.ended:
            return tr
        total = max(1, (size + CHUNK - 1) // CHUNK)
        with open(source, "rb") as f:
            for index in range(total):
                if stop_after is not None and index >= stop_after:
                    return tr
                await self.wait_transfer(
                    tr, lambda t, i=index: t.ended or i - (t.last_ack + 1) < window)
                if tr.ended:
                    return tr
                data = base64.b64encode(f.read(CHUNK)).decode()
                self.send_files({"type": "Chunk", "payload": {
                    "transfer_id": transfer_id, "chunk_index": index, "total_chunks": total,
                    "data_base64": data}})
                tr.sent = index + 1
        await self.wait_transfer(tr, lambda t: t.ended)
        return tr

    # Whole transfers inside the browser's page, as a web viewer makes them: none of their
    # messages comes through here, so a chunk costs the page a decode or an encode and a
    # comparison, and nothing crosses to this process. The content is write_random's of
    # `block` for `size` bytes; the result is the page's report (chromium_peer.mjs).
    async def download_in_page(self, transfer_id, path, block, size, timeout=WAIT):
        """A download checked in the page byte for byte against the content: `intact`, and
        `mismatch_at` the first chunk that differs."""
        return await self._page().download_in_page(transfer_id, path, block, size, timeout)

    async def upload_in_page(self, transfer_id, path, block, size, window=64, timeout=WAIT):
        """An upload of the content, `window` chunks unacknowledged at most, as upload()."""
        return await self._page().upload_in_page(transfer_id, path, block, size, window,
                                                 timeout)

    def _page(self):
        if not hasattr(self.peer, "download_in_page"):
            raise NotImplementedError("transfers inside the page need the Chromium viewer")
        return self.peer


class Transfer:
    """What came back for one transfer ID."""

    def __init__(self, transfer_id):
        self.id = transfer_id
        self.info = None
        self.sha = hashlib.sha256()
        self.received = 0
        self.indexes_in_order = True
        self.next_index = 0
        self.chunks = 0
        self.start_acked = False
        self.last_ack = -1
        self.acks = 0
        self.acks_in_order = True
        self.sent = 0
        self.complete = False
        self.error = None

    @property
    def ended(self):
        return self.complete or self.error is not None

    def summary(self):
        return {"chunks": self.chunks, "received": self.received, "acks": self.acks,
                "last_ack": self.last_ack, "sent": self.sent, "complete": self.complete,
                "error": self.error}

    def take(self, t, p):
        if t == "DownloadInfo":
            self.info = p
        elif t == "Chunk":
            data = base64.b64decode(p["data_base64"], validate=True)
            self.sha.update(data)
            self.received += len(data)
            self.indexes_in_order &= p["chunk_index"] == self.next_index
            self.next_index += 1
            self.chunks += 1
        elif t == "ChunkAck":
            i = p["chunk_index"]
            if i == START_ACK:
                self.start_acked = True
            else:
                self.acks_in_order &= i == self.last_ack + 1
                self.last_ack = i
                self.acks += 1
        elif t == "TransferComplete":
            self.complete = True
        elif t == "TransferError":
            self.error = p.get("error")
        else:
            return False
        return True


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def write_random(path, size):
    """A file of `size` pseudo-random bytes (repeating a random MiB: fast, still no run), each
    MiB the one before rotated left by 7 bytes; returns the first MiB, which makes it all."""
    block = first = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
            block = block[7:] + block[:7]
    return first
