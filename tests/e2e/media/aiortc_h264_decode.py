#!/usr/bin/python3
"""Depayloads our RTP packets with aiortc's H.264 depayloader and decodes them with its
decoder (PyAV), then decodes the source file directly; prints the number of pictures from
RTP and how many of them equal the direct decode, plane by plane.

Usage: aiortc_h264_decode.py <packets file: u16 length + RTP packet, repeated> <source.h264>
"""
import hashlib
import struct
import sys

import av
from aiortc import rtp
from aiortc.codecs.h264 import H264Decoder, H264PayloadDescriptor
from aiortc.jitterbuffer import JitterFrame


def digest(frame):
    return hashlib.sha256(b"".join(bytes(p) for p in frame.planes)).hexdigest()


def from_rtp(path):
    data = open(path, "rb").read()
    decoder = H264Decoder()
    out, current, pos = [], b"", 0
    while pos < len(data):
        (n,) = struct.unpack_from("!H", data, pos)
        packet = rtp.RtpPacket.parse(data[pos + 2:pos + 2 + n])
        pos += 2 + n
        _, payload = H264PayloadDescriptor.parse(packet.payload)
        current += payload
        if packet.marker:
            out += [digest(f) for f in decoder.decode(JitterFrame(current, packet.timestamp))]
            current = b""
    return out


def direct(path):
    with av.open(path) as container:
        return [digest(f) for f in container.decode(video=0)]


got = from_rtp(sys.argv[1])
want = direct(sys.argv[2])
print(f"{len(got)} {sum(1 for a, b in zip(got, want) if a == b)} {len(want)}")
