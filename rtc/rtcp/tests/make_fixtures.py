#!/usr/bin/python3
"""Writes RTCP and RTP fixture packets produced by aiortc (run with Debian's python3).

Re-run only to refresh the fixtures; the tests read the checked-in files.
"""
import os
from aiortc import rtp
from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters

here = os.path.dirname(os.path.abspath(__file__))
rtcp_dir = os.path.join(here, "fixtures")
rtp_dir = os.path.join(here, "..", "..", "rtp", "tests", "fixtures")


def save(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


rep = rtp.RtcpReceiverInfo(ssrc=0x2222, fraction_lost=64, packets_lost=3, highest_sequence=0x1ffff,
                           jitter=90, lsr=0xaabbccdd, dlsr=0x10000)
sr = rtp.RtcpSrPacket(ssrc=0x1111, sender_info=rtp.RtcpSenderInfo(
    ntp_timestamp=0xe1e2e3e4f1f2f3f4, rtp_timestamp=123456, packet_count=10, octet_count=12000),
    reports=[rep])
sdes = rtp.RtcpSdesPacket(chunks=[rtp.RtcpSourceInfo(ssrc=0x1111, items=[(1, b"cname-aiortc")])])
save(rtcp_dir, "sr_sdes.bin", bytes(sr) + bytes(sdes))
save(rtcp_dir, "rr.bin", bytes(rtp.RtcpRrPacket(ssrc=0x3333, reports=[rep])))
save(rtcp_dir, "bye.bin", bytes(rtp.RtcpByePacket(sources=[0x1111, 0x4444])))
save(rtcp_dir, "pli.bin", bytes(rtp.RtcpPsfbPacket(fmt=1, ssrc=0x3333, media_ssrc=0x1111)))
save(rtcp_dir, "nack.bin", bytes(rtp.RtcpRtpfbPacket(fmt=1, ssrc=0x3333, media_ssrc=0x1111,
                                                     lost=[100, 101, 105, 116, 117, 300])))
save(rtcp_dir, "remb.bin", bytes(rtp.RtcpPsfbPacket(fmt=15, ssrc=0x3333, media_ssrc=0,
                                                    fci=rtp.pack_remb_fci(2_500_000, [0x1111]))))

ext_map = rtp.HeaderExtensionsMap()
ext_map.configure(RTCRtpParameters(headerExtensions=[
    RTCRtpHeaderExtensionParameters(id=2, uri="http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"),
    RTCRtpHeaderExtensionParameters(id=4, uri="urn:ietf:params:rtp-hdrext:sdes:mid"),
]))
pkt = rtp.RtpPacket(payload_type=102, marker=1, sequence_number=65535, timestamp=4294967295, ssrc=0x1111,
                    payload=b"\x65\x88\x84\x00")
pkt.extensions.abs_send_time = 0x123456
pkt.extensions.mid = "0"
pkt.extensions.mid = "0"
save(rtp_dir, "aiortc_abs_send_time.bin", pkt.serialize(ext_map))
