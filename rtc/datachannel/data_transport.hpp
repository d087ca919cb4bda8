#pragma once
// The data half of a connection as one sans-IO core: DTLS, the SCTP association over it and
// the data channels over that (RFC 8261, RFC 8831). Both the connection core and the tests
// of these layers use it, so the wiring exists once.
//
// Channels can be made before there is any transport (the first one asks for negotiation);
// `configure` creates DTLS, and with an SCTP config the association, which starts and is
// handed to the channels when DTLS connects. When DTLS closes or fails, or the association
// closes, every channel closes.
//
// Like every core: inputs carry `now`; after each input the caller drains poll_transmit and
// poll_event; received messages are taken apart from the events (see poll_message).

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rtc/datachannel/data_channels.hpp"
#include "rtc/dtls/dtls_transport.hpp"
#include "rtc/sctp/sctp_association.hpp"

namespace rtc::datachannel {

using DataTransportEvent = std::variant<dtls::DtlsStateChange, ChannelEvent>;

class DataTransport {
 public:
  explicit DataTransport(size_t receive_buffer = 1 << 20) : channels_(receive_buffer) {}

  // Creates DTLS and, with `sctp`, the association. Once only.
  Result<void> configure(dtls::DtlsConfig dtls, std::optional<sctp::SctpConfig> sctp);
  bool configured() const { return dtls_.has_value(); }
  // Begins the DTLS handshake (the client sends its first flight); later calls do nothing.
  void start(Instant now);
  bool started() const { return dtls_started_; }

  // --- sans-IO ---
  // One DTLS datagram (RFC 7983 demultiplexing is the caller's).
  void handle_receive(Instant now, std::span<const uint8_t> datagram);
  void handle_timeout(Instant now);
  // DTLS datagrams to send.
  std::optional<std::vector<uint8_t>> poll_transmit();
  // DTLS state changes first, then channel events, each in order.
  std::optional<DataTransportEvent> poll_event();
  std::optional<Instant> poll_timeout() const;
  // The oldest received channel message. Taking one makes room, so more is read from SCTP
  // (whose answers then wait in poll_transmit).
  std::optional<ChannelMessage> poll_message();

  // --- channels; what they send waits in poll_transmit ---
  Result<ChannelId> create_channel(std::string label, const std::optional<DataChannelInit>& init);
  const ChannelInfo* find(ChannelId id) const { return channels_.find(id); }
  std::vector<ChannelId> ids() const { return channels_.ids(); }
  Result<void> send(ChannelId id, std::span<const uint8_t> data, bool is_string);
  Result<void> set_buffered_amount_low_threshold(ChannelId id, uint32_t value);
  Result<void> set_buffered_amount_high_threshold(ChannelId id, uint32_t value);
  Result<void> close_channel(ChannelId id);
  // Closes every channel, aborts the association and sends DTLS close_notify.
  void close(Instant now);

  const dtls::DtlsTransport* dtls() const { return dtls_ ? &*dtls_ : nullptr; }
  const sctp::SctpAssociation* sctp() const {
    return pending_sctp_ ? &*pending_sctp_ : channels_.association();
  }

 private:
  void process(Instant now);
  void flush_sctp();

  std::optional<dtls::DtlsTransport> dtls_;
  std::optional<sctp::SctpAssociation> pending_sctp_;  // until DTLS connects
  DataChannels channels_;
  bool dtls_started_ = false;
  std::deque<dtls::DtlsStateChange> dtls_events_;
};

}  // namespace rtc::datachannel
