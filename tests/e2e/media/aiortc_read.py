#!/usr/bin/python3
"""Reads RTP and RTCP packets (hex, one per argument: "rtp:<hex>" or "rtcp:<hex>") with
aiortc and prints what it understood, one line per packet, for the test to compare."""
import sys

from aiortc import rtp
from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters

ext_map = rtp.HeaderExtensionsMap()
ext_map.configure(RTCRtpParameters(headerExtensions=[
    RTCRtpHeaderExtensionParameters(id=1, uri="http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"),
]))


def describe(p):
    if isinstance(p, rtp.RtcpSrPacket):
        i = p.sender_info
        blocks = ",".join(f"{r.ssrc}/{r.fraction_lost}/{r.packets_lost}/{r.highest_sequence}/{r.jitter}/{r.lsr}/{r.dlsr}"
                          for r in p.reports)
        return f"SR {p.ssrc} {i.ntp_timestamp} {i.rtp_timestamp} {i.packet_count} {i.octet_count} [{blocks}]"
    if isinstance(p, rtp.RtcpRrPacket):
        blocks = ",".join(f"{r.ssrc}/{r.fraction_lost}/{r.packets_lost}/{r.highest_sequence}/{r.jitter}/{r.lsr}/{r.dlsr}"
                          for r in p.reports)
        return f"RR {p.ssrc} [{blocks}]"
    if isinstance(p, rtp.RtcpSdesPacket):
        return "SDES " + ",".join(f"{c.ssrc}:" + ";".join(f"{t}={v.decode()}" for t, v in c.items) for c in p.chunks)
    if isinstance(p, rtp.RtcpByePacket):
        return "BYE " + ",".join(str(s) for s in p.sources)
    if isinstance(p, rtp.RtcpRtpfbPacket):
        return f"RTPFB {p.fmt} {p.ssrc} {p.media_ssrc} " + ",".join(str(s) for s in p.lost)
    if isinstance(p, rtp.RtcpPsfbPacket):
        if p.fmt == 15:
            bitrate, ssrcs = rtp.unpack_remb_fci(p.fci)
            return f"REMB {p.ssrc} {bitrate} " + ",".join(str(s) for s in ssrcs)
        return f"PSFB {p.fmt} {p.ssrc} {p.media_ssrc} {p.fci.hex()}"
    return "?"


for arg in sys.argv[1:]:
    kind, data = arg.split(":", 1)
    data = bytes.fromhex(data)
    if kind == "rtp":
        p = rtp.RtpPacket.parse(data, ext_map)
        print(f"RTP {p.payload_type} {int(p.marker)} {p.sequence_number} {p.timestamp} {p.ssrc} "
              f"{p.extensions.abs_send_time} {p.payload.hex()}")
    else:
        for packet in rtp.RtcpPacket.parse(data):
            print(describe(packet))
sys.stdout.flush()
