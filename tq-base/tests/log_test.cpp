/*
 * Checks how a filter string sets logger levels and how peer_text() rewrites text. The filter is
 * shared by all loggers, and each set_log_filter() call replaces the one before.
 */
#include "tq-base/log.hpp"

#include <gtest/gtest.h>

namespace tq::base {
namespace {

TEST(LogFilter, LongestPrefixWins) {
  set_log_filter("warn,tq_core=info,tq_core::session=debug,webrtc=off");
  EXPECT_EQ(log_level_for("services_signal::hub"), spdlog::level::warn);
  EXPECT_EQ(log_level_for("tq_core::host"), spdlog::level::info);
  EXPECT_EQ(log_level_for("tq_core::session"), spdlog::level::debug);
  EXPECT_EQ(log_level_for("webrtc::ice"), spdlog::level::off);
  // Held across the next filter change to show that an existing logger is re-levelled too.
  auto log = logger("tq_core::session");
  EXPECT_EQ(log->level(), spdlog::level::debug);
  set_log_filter("error");
  EXPECT_EQ(log->level(), spdlog::level::err);
}

TEST(PeerText, EscapesControlsAndCutsOnCharacterBoundary) {
  EXPECT_EQ(peer_text("a\nb\"c\x01"), "a\\x0ab\\\"c\\x01");
  // The limit counts input bytes, so the three-byte ellipsis comes on top of it.
  EXPECT_EQ(peer_text("abcdef", 3), "abc\xE2\x80\xA6");
  // "é" is two bytes; a cut through it drops the whole character.
  EXPECT_EQ(peer_text("a\xC3\xA9z", 2), "a\xE2\x80\xA6");
}

}  // namespace
}  // namespace tq::base
