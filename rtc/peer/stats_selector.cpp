/*
 * Narrows a full statistics report to the entries that concern one sender or one receiver, keeping
 * them in their original order.
 */
#include "rtc/peer/stats_selector.hpp"

#include "rtc/peer/peer_connection.hpp"

namespace rtc {

StatsReport RTCPeerConnection::get_stats(Instant now, const StatsSelector& selector) const {
  StatsReport all = get_stats(now);
  if (selector.kind == StatsSelector::Kind::kNone) return all;
  const auto& transceivers = get_transceivers();
  std::optional<std::string> mid;
  // An index past the end leaves mid empty: no RTP entry can match then, and just the transport,
  // pair and candidate entries remain.
  if (selector.transceiver < transceivers.size()) mid = transceivers[selector.transceiver].mid;
  StatsReport out;
  for (auto& entry : all.entries) {
    bool keep = std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, OutboundRtpStats>) {
            return selector.kind == StatsSelector::Kind::kSender && mid && s.mid == *mid;
          } else if constexpr (std::is_same_v<S, InboundRtpStats>) {
            return selector.kind == StatsSelector::Kind::kReceiver && mid && s.mid == *mid;
          } else if constexpr (std::is_same_v<S, DataChannelStats>) {
            return false;
          } else {
            return true;  // the transport, the selected pair and the candidates under it
          }
        },
        entry.stats);
    // The full report is a local that is not read again, so a kept entry can be moved out.
    if (keep) out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace rtc
