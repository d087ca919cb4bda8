"""aiortc as the remote peer of the connection core's end-to-end tests, on loopback.

Usage: aiortc_peer.py offer|answer
Descriptions cross as lines "desc <type> <base64 of the SDP>": in "offer" mode it prints its
offer and reads the answer; in "answer" mode it reads the offer and prints its answer.
Channels the other side opens behave by label (the same rules as the Chromium peer):
  "sink"     hashes what it receives; on the text "end" answers "sha <hex> <bytes>"
  "source"   on "go <n>" sends n bytes in 16 KiB messages, then "sha <hex>"
  "options"  answers "opts <ordered> <maxRetransmits> <maxPacketLifeTime> <protocol>";
             on "close-me" closes the channel
  anything   prints "closed <label>" when the channel closes
A remote video track is decoded; "frames <n>" reports the count every five frames.
It opens "from-peer" (unordered, maxPacketLifeTime 3000, protocol "peer-proto") and sends
"hello from peer" on it. Prints "state <connection state>" on every change; exits at EOF.
"""
import asyncio
import hashlib
import base64
import sys

import aioice.ice

# aioice leaves loopback out of its host candidates; this test runs on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

CHUNK = 16 * 1024
LIMIT = 4 * 1024 * 1024


def say(*words):
    print(*words, flush=True)


def pattern(n):
    block = bytes((i * 131 + 7) & 0xFF for i in range(CHUNK))
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])


async def send_source(channel, n):
    data = pattern(n)
    sent = 0
    while sent < n:
        while channel.bufferedAmount > LIMIT:
            await asyncio.sleep(0.005)
        channel.send(data[sent:sent + CHUNK])
        sent += CHUNK
    channel.send("sha " + hashlib.sha256(data).hexdigest())


def serve(channel):
    label = channel.label
    state = {"hash": hashlib.sha256(), "bytes": 0}

    @channel.on("message")
    def on_message(message):
        if label == "sink":
            if message == "end":
                channel.send(f"sha {state['hash'].hexdigest()} {state['bytes']}")
            elif isinstance(message, bytes):
                state["hash"].update(message)
                state["bytes"] += len(message)
        elif label == "source" and isinstance(message, str) and message.startswith("go "):
            asyncio.ensure_future(send_source(channel, int(message.split()[1])))
        elif label == "options":
            if message == "close-me":
                channel.close()
            else:
                channel.send(f"opts {str(channel.ordered).lower()} {channel.maxRetransmits} "
                             f"{channel.maxPacketLifeTime} {channel.protocol}")

    @channel.on("close")
    def on_close():
        say("closed", label)


async def main():
    mode = sys.argv[1]
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()

    @pc.on("connectionstatechange")
    def on_state():
        say("state", pc.connectionState)

    async def count_frames(track):
        decoded = 0
        while True:
            try:
                await track.recv()
            except Exception:
                return
            decoded += 1
            if decoded % 5 == 0:
                say("frames", decoded)

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            asyncio.ensure_future(count_frames(track))

    @pc.on("datachannel")
    def on_channel(channel):
        serve(channel)

    own = pc.createDataChannel("from-peer", ordered=False, maxPacketLifeTime=3000,
                               protocol="peer-proto")

    @own.on("open")
    def on_open():
        own.send("hello from peer")

    async def read_description():
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return None
        _, kind, text = line.split()
        return RTCSessionDescription(sdp=base64.b64decode(text).decode(), type=kind)

    if mode == "offer":
        await pc.setLocalDescription(await pc.createOffer())
        say("desc offer", base64.b64encode(pc.localDescription.sdp.encode()).decode())
        answer = await read_description()
        await pc.setRemoteDescription(answer)
    else:
        offer = await read_description()
        await pc.setRemoteDescription(offer)
        await pc.setLocalDescription(await pc.createAnswer())
        say("desc answer", base64.b64encode(pc.localDescription.sdp.encode()).decode())
    await loop.run_in_executor(None, sys.stdin.read)
    await pc.close()


asyncio.run(main())
