/*
 * Builds connection settings whose media engine knows one video codec, with its feedback types,
 * and the absolute send time header extension.
 */
#pragma once
// Connection settings with the host's one H.264 codec, for media tests.

#include <gtest/gtest.h>

#include "rtc/peer/configuration.hpp"
#include "rtc/rtp/extensions.hpp"

namespace rtc::testing {

inline PeerConnectionSettings video_settings() {
  PeerConnectionSettings s;
  media::RTCRtpCodecParameters h264{
      {"video/H264",
       90000,
       0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}}},
      rtp::PayloadType(102),
      ""};
  // EXPECT, not ASSERT, since a gtest ASSERT cannot be used in a function that returns a value; a
  // failed registration is recorded and the settings are still returned.
  EXPECT_TRUE(s.media_engine.register_codec(h264, media::RtpCodecKind::kVideo));
  EXPECT_TRUE(s.media_engine.register_header_extension({std::string(rtp::kAbsSendTimeUri)},
                                                       media::RtpCodecKind::kVideo));
  return s;
}

}  // namespace rtc::testing
