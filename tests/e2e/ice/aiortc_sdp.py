"""Session descriptions from and to aiortc, for the SDP end-to-end test.

  offer          prints aiortc's offer (a video transceiver and a data channel) as JSON
  answer <sdp>   applies <sdp> as the remote offer and prints aiortc's answer as JSON
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

# Loopback only, as everywhere in these tests.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]


async def main():
    pc = RTCPeerConnection()
    try:
        if sys.argv[1] == "offer":
            pc.addTransceiver("video", direction="sendrecv")
            pc.createDataChannel("control")
            await pc.setLocalDescription(await pc.createOffer())
        else:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sys.argv[2], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
        print(json.dumps({"sdp": pc.localDescription.sdp}), flush=True)
    finally:
        await pc.close()


asyncio.run(main())
