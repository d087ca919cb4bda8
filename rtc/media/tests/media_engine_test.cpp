/*
 * Checks the media engine through its public calls, and the choice of payloader by MIME type. Each
 * engine test starts from an empty engine, registers codecs or extensions, then reads them back
 * through the lookups. The refused registrations matter as much as the accepted ones, since they
 * must leave no entry behind and use up no id.
 */
#include "rtc/media/media_engine.hpp"

#include <gtest/gtest.h>

#include "rtc/media/payloaders.hpp"
#include "rtc/rtp/extensions.hpp"

namespace rtc::media {
namespace {

// Built afresh on each call, so a test can alter its copy and still compare with the unaltered
// codec.
RTCRtpCodecParameters h264() {
  return {{"video/H264",
           90000,
           0,
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
           {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}}},
          rtp::PayloadType(102),
          ""};
}

// The host's media set-up: one H.264 codec, then abs-send-time and playout-delay.
TEST(MediaEngine, HostSetUpReachesTheInterceptorsStreamInfo) {
  MediaEngine engine;
  ASSERT_TRUE(engine.register_codec(h264(), RtpCodecKind::kVideo));
  ASSERT_TRUE(
      engine.register_header_extension({std::string(rtp::kAbsSendTimeUri)}, RtpCodecKind::kVideo));
  ASSERT_TRUE(
      engine.register_header_extension({std::string(rtp::kPlayoutDelayUri)}, RtpCodecKind::kVideo));

  auto caps = engine.get_capabilities(RtpCodecKind::kVideo);
  ASSERT_EQ(caps.codecs.size(), 1u);
  // The defaulted comparison covers the format line and the feedback list as well as the MIME
  // type.
  EXPECT_EQ(caps.codecs[0], h264().capability);
  ASSERT_EQ(caps.header_extensions.size(), 2u);
  EXPECT_EQ(caps.header_extensions[0].uri, rtp::kAbsSendTimeUri);
  // What was registered for video must not show up under audio.
  EXPECT_EQ(engine.get_capabilities(RtpCodecKind::kAudio), RTCRtpCapabilities{});

  // Both extensions were registered without a direction, so they hold both flags and pass the
  // kSendrecv filter.
  auto info = engine.stream_info(rtp::Ssrc(5), h264(), RtpCodecKind::kVideo,
                                 RTCRtpTransceiverDirection::kSendrecv);
  EXPECT_EQ(info.clock_rate, 90000u);
  EXPECT_TRUE(info.has_feedback("nack", ""));
  EXPECT_TRUE(info.has_feedback("ccm", "fir"));
  // Ids follow the order of registration, starting at 1.
  EXPECT_EQ(info.extension_id(rtp::kAbsSendTimeUri), 1);
  EXPECT_EQ(info.extension_id(rtp::kPlayoutDelayUri), 2);
  EXPECT_EQ(engine.codec_by_payload_type(RtpCodecKind::kVideo, rtp::PayloadType(102))
                ->capability.mime_type,
            "video/H264");
  EXPECT_FALSE(engine.codec_by_payload_type(RtpCodecKind::kVideo, rtp::PayloadType(96)));
}

TEST(MediaEngine, ExtensionDirectionsAndIdSpace) {
  MediaEngine engine;
  // Sets the send flag alone, so only the kSendonly lookup finds the extension.
  ASSERT_TRUE(engine.register_header_extension({"urn:a"}, RtpCodecKind::kVideo,
                                               RTCRtpTransceiverDirection::kSendonly));
  EXPECT_EQ(
      engine.header_extensions(RtpCodecKind::kVideo, RTCRtpTransceiverDirection::kSendonly).size(),
      1u);
  EXPECT_TRUE(engine.header_extensions(RtpCodecKind::kVideo, RTCRtpTransceiverDirection::kRecvonly)
                  .empty());
  EXPECT_TRUE(engine.header_extensions(RtpCodecKind::kVideo, RTCRtpTransceiverDirection::kSendrecv)
                  .empty());
  // The second call adds the receive flag to the same entry, which now counts for kSendrecv too.
  ASSERT_TRUE(engine.register_header_extension({"urn:a"}, RtpCodecKind::kVideo,
                                               RTCRtpTransceiverDirection::kRecvonly));
  EXPECT_EQ(
      engine.header_extensions(RtpCodecKind::kVideo, RTCRtpTransceiverDirection::kSendrecv).size(),
      1u);

  // None of these three refusals may take an id, or the loop below would run out before its end.
  EXPECT_FALSE(engine.register_header_extension({"urn:b"}, RtpCodecKind::kVideo,
                                                RTCRtpTransceiverDirection::kInactive));
  EXPECT_FALSE(engine.register_header_extension({""}, RtpCodecKind::kVideo));
  EXPECT_FALSE(engine.register_header_extension({"urn:b"}, RtpCodecKind::kUnspecified));
  // "urn:a" holds id 1, so these 13 URIs take ids 2 to 14 and fill the list.
  for (int i = 2; i <= 14; ++i)
    ASSERT_TRUE(
        engine.register_header_extension({"urn:x" + std::to_string(i)}, RtpCodecKind::kAudio));
  // A fifteenth URI finds no free id and must fail with a message.
  auto full = engine.register_header_extension({"urn:one-too-many"}, RtpCodecKind::kAudio);
  ASSERT_FALSE(full);
  EXPECT_FALSE(full.error().message.empty());
  EXPECT_TRUE(
      engine.register_header_extension({"urn:x3"}, RtpCodecKind::kVideo));  // known URI, same id
}

TEST(MediaEngine, CodecChecksAndReplacement) {
  MediaEngine engine;
  EXPECT_FALSE(engine.register_codec(h264(), RtpCodecKind::kUnspecified));
  auto bad = h264();
  bad.capability.clock_rate = 0;
  EXPECT_FALSE(engine.register_codec(bad, RtpCodecKind::kVideo));
  ASSERT_TRUE(engine.register_codec(h264(), RtpCodecKind::kVideo));
  // Same payload type, 102, with another format line: the entry is replaced, so the list still has
  // one codec, carrying the new line.
  auto other = h264();
  other.capability.sdp_fmtp_line = "packetization-mode=1";
  ASSERT_TRUE(engine.register_codec(other, RtpCodecKind::kVideo));
  ASSERT_EQ(engine.codecs(RtpCodecKind::kVideo).size(), 1u);
  EXPECT_EQ(engine.codecs(RtpCodecKind::kVideo)[0].capability.sdp_fmtp_line,
            "packetization-mode=1");
}

TEST(Payloaders, ChosenByMimeTypeWithoutRegardToCase) {
  EXPECT_TRUE(payloader_for_mime_type("video/H264"));
  EXPECT_TRUE(payloader_for_mime_type("VIDEO/h264"));
  EXPECT_TRUE(payloader_for_mime_type("audio/opus"));
  EXPECT_TRUE(payloader_for_mime_type("audio/PCMU"));
  // A known name with a trailing character must not match, so the comparison has to cover the
  // whole string.
  EXPECT_FALSE(payloader_for_mime_type("video/H264x"));
  EXPECT_FALSE(payloader_for_mime_type("text/plain"));
  auto pcmu = payloader_for_mime_type("audio/pcmu");
  std::vector<uint8_t> samples(250, 1);
  // 250 bytes cut at 100 give 100, 100 and 50.
  auto parts = (*pcmu)->payload(100, samples);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 3u);
  EXPECT_EQ(parts->back().size(), 50u);
}

}  // namespace
}  // namespace rtc::media
