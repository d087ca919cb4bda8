"""aiortc as the other side of an offer and answer with the peer-connection layer.

Usage: aiortc_peer.py offer|answer
Descriptions cross as lines "desc <type> <base64 of the SDP>" on stdin and stdout.
  answer: reads an offer, prints its answer, then "media <kind> <direction>" for each
          transceiver and "sections <m-line kinds>".
  offer:  offers a data channel, reads the answer, prints
          "accepted <signaling state>" or "refused <error>".
Exits at end of input. No candidates are gathered that leave this machine: aioice is kept to
loopback.
"""
import asyncio
import base64
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402


def say(line):
    print(line, flush=True)


def encode(desc):
    return f"desc {desc.type} {base64.b64encode(desc.sdp.encode()).decode()}"


async def read_description(reader):
    line = (await reader.readline()).decode().strip()
    _, kind, text = line.split(" ")
    return RTCSessionDescription(sdp=base64.b64decode(text).decode(), type=kind)


async def main(mode):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pc = RTCPeerConnection()
    if mode == "answer":
        offer = await read_description(reader)
        try:
            await pc.setRemoteDescription(offer)
            await pc.setLocalDescription(await pc.createAnswer())
        except Exception as e:  # noqa: BLE001 - the test reads the text
            say(f"refused {e}")
        else:
            say(encode(pc.localDescription))
            for t in pc.getTransceivers():
                say(f"media {t.kind} {t.currentDirection}")
            sections = [l[2:].split(" ")[0] for l in pc.localDescription.sdp.splitlines()
                        if l.startswith("m=")]
            say("sections " + " ".join(sections))
    else:
        # Data only: this aiortc gives each section of an offer credentials of its own, which
        # the layer refuses as conflicting.
        pc.createDataChannel("from-peer")
        await pc.setLocalDescription(await pc.createOffer())
        say(encode(pc.localDescription))
        answer = await read_description(reader)
        try:
            await pc.setRemoteDescription(answer)
        except Exception as e:  # noqa: BLE001
            say(f"refused {e}")
        else:
            say(f"accepted {pc.signalingState}")
    await reader.read()  # until end of input
    await pc.close()


asyncio.run(main(sys.argv[1]))
