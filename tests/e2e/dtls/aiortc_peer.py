"""An aiortc DTLS and SCTP endpoint on loopback UDP, without ICE, for our data channels.

Usage: aiortc_peer.py client|server  (the DTLS role this side takes)
Prints "READY <port> <sha-256 fingerprint>", then reads "PEER <port> <fingerprint>" on stdin.
It echoes every message on channels the other side opens, closes a channel on the text
"close", and opens "from-aiortc" to send three messages of its own. A channel labelled
"sink" hashes what it receives and answers "done" with the SHA-256; one labelled "source"
answers "go <bytes>" with that many bytes in 16 KiB messages and then their SHA-256.
Exits when stdin ends.
"""
import asyncio
import hashlib
import logging
import os
import sys

from aiortc import RTCCertificate, RTCDataChannel, RTCDataChannelParameters
from aiortc.rtcdtlstransport import RTCDtlsFingerprint, RTCDtlsParameters, RTCDtlsTransport
from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport


class Ice:
    """The part of an ICE transport that aiortc's DTLS transport uses."""

    def __init__(self, role):
        self.role = role
        self.state = "completed"
        self.queue = asyncio.Queue()
        self.udp = None
        self.peer = None

    async def _recv(self):
        return await self.queue.get()

    async def _send(self, data):
        self.udp.sendto(data, self.peer)


class Datagrams(asyncio.DatagramProtocol):
    def __init__(self, ice):
        self.ice = ice

    def datagram_received(self, data, addr):
        self.ice.queue.put_nowait(data)


def say(*words):
    print(*words, flush=True)


async def main():
    dtls_role = sys.argv[1]
    # aiortc takes its DTLS role (and SCTP stream parity) from the ICE role.
    ice = Ice("controlled" if dtls_role == "client" else "controlling")
    loop = asyncio.get_running_loop()
    udp, _ = await loop.create_datagram_endpoint(lambda: Datagrams(ice), local_addr=("127.0.0.1", 0))
    ice.udp = udp
    cert = RTCCertificate.generateCertificate()
    say("READY", udp.get_extra_info("sockname")[1], cert.getFingerprints()[0].value)
    words = (await loop.run_in_executor(None, sys.stdin.readline)).split()
    ice.peer = ("127.0.0.1", int(words[1]))

    dtls = RTCDtlsTransport(ice, [cert])
    sctp = RTCSctpTransport(dtls)

    @sctp.on("datachannel")
    def on_channel(channel):
        say("CHANNEL", channel.label, channel.id, channel.ordered, channel.maxRetransmits,
            channel.protocol or "-")

        digest = hashlib.sha256()

        @channel.on("message")
        def on_message(message):
            if channel.label == "sink":
                if message == "done":
                    channel.send(digest.hexdigest())
                else:
                    digest.update(message)
            elif channel.label == "source" and message.startswith("go "):
                total = int(message[3:])
                sent = hashlib.sha256()
                for offset in range(0, total, 16384):
                    chunk = bytes((offset + i) * 7 % 251 for i in range(min(16384, total - offset)))
                    sent.update(chunk)
                    channel.send(chunk)
                channel.send(sent.hexdigest())
            elif message == "close":
                channel.close()
            else:
                channel.send(message)

        @channel.on("close")
        def on_close():
            say("CLOSED", channel.label)

    await dtls.start(RTCDtlsParameters(fingerprints=[RTCDtlsFingerprint("sha-256", words[2])]))
    say("DTLS", dtls.state)
    if dtls.state != "connected":
        return
    await sctp.start(RTCSctpCapabilities(maxMessageSize=65536), 5000)

    own = RTCDataChannel(sctp, RTCDataChannelParameters(label="from-aiortc"))

    @own.on("open")
    def on_open():
        own.send("hello from aiortc")
        own.send("")
        own.send(b"")

    await loop.run_in_executor(None, sys.stdin.readline)


if os.environ.get("AIORTC_PEER_DEBUG"):
    logging.basicConfig(level=logging.DEBUG)
asyncio.run(main())
