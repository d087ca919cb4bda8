/*
 * Moves datagrams between the network and the data channels: input goes up through DTLS to
 * `channels_`, and the channels' SCTP packets come down through flush_sctp into DTLS. Each input
 * ends in process(), which empties the DTLS events, acts on state changes and then sends what the
 * channels produced. The association waits in `pending_sctp_` and moves into `channels_` when DTLS
 * reports connected; from then on `channels_` owns it. configure must succeed before any input has
 * an effect, while channel calls go straight to `channels_` at any time.
 */
#include "rtc/datachannel/data_transport.hpp"

#include "tq-base/log.hpp"

namespace rtc::datachannel {

Result<void> DataTransport::configure(dtls::DtlsConfig dtls, std::optional<sctp::SctpConfig> sctp) {
  if (dtls_) return fail(ErrorKind::kInvalidState, "data transport already configured");
  auto transport = dtls::DtlsTransport::create(std::move(dtls));
  if (!transport) return tq::Unexpected(std::move(transport).error());
  // `dtls_` is set only after both creations succeed, so a failure here leaves configured() false
  // and configure can be called again.
  if (sctp) {
    auto association = sctp::SctpAssociation::create(*sctp);
    if (!association) return tq::Unexpected(std::move(association).error());
    pending_sctp_.emplace(std::move(*association));
  }
  dtls_.emplace(std::move(*transport));
  return {};
}

void DataTransport::start(Instant now) {
  if (!dtls_ || dtls_started_) return;
  dtls_started_ = true;
  dtls_->start(now);
  process(now);
}

void DataTransport::handle_receive(Instant now, std::span<const uint8_t> datagram) {
  if (!dtls_) return;
  start(now);  // a datagram from the peer starts a passive side
  dtls_->handle_receive(now, datagram);
  process(now);
}

void DataTransport::handle_timeout(Instant now) {
  if (!dtls_) return;
  dtls_->handle_timeout(now);
  channels_.handle_timeout(now);
  process(now);
}

void DataTransport::process(Instant now) {
  // Events are handled in the order DTLS gave them, so a connected state attaches the association
  // before any record queued behind it is passed on.
  while (auto e = dtls_->poll_event()) {
    if (auto* record = std::get_if<dtls::DtlsRecord>(&*e)) {
      channels_.handle_receive(now, record->data);  // nothing before the association is up
      continue;
    }
    const auto state = std::get<dtls::DtlsStateChange>(*e).state;
    dtls_events_.push_back({state});
    if (state == dtls::DtlsState::kConnected && pending_sctp_) {
      auto started = pending_sctp_->start(now);
      // A failed start is only logged; the association is attached all the same.
      if (!started) tq::base::logger("rtc::peer")->error("SCTP start: {}", started.error().message);
      auto association = std::move(*pending_sctp_);
      // A moved-from optional still holds a value, so the reset is what makes sctp() turn to the
      // channels' association and keeps this branch from running twice.
      pending_sctp_.reset();
      channels_.attach(std::move(association), dtls_->role());
    }
    if (state == dtls::DtlsState::kFailed || state == dtls::DtlsState::kClosed)
      channels_.close_all();
  }
  // Checked after the loop because a record just handled, or a timeout before it, may have closed
  // the association without any DTLS event.
  if (const auto* a = channels_.association(); a && a->state() == sctp::SctpState::kClosed)
    channels_.close_all();
  flush_sctp();
}

void DataTransport::flush_sctp() {
  // The queue is emptied whatever the DTLS state; a packet polled while DTLS is not connected is
  // dropped, not kept for later.
  while (auto p = channels_.poll_transmit()) {
    if (dtls_ && dtls_->state() == dtls::DtlsState::kConnected) {
      auto sent = dtls_->send(*p);
      if (!sent)
        tq::base::logger("rtc::peer")->debug("SCTP packet not sent: {}", sent.error().message);
    }
  }
}

std::optional<std::vector<uint8_t>> DataTransport::poll_transmit() {
  if (!dtls_) return std::nullopt;
  flush_sctp();  // what channel operations handed SCTP since the last input
  return dtls_->poll_transmit();
}

std::optional<DataTransportEvent> DataTransport::poll_event() {
  if (!dtls_events_.empty()) {
    auto e = dtls_events_.front();
    dtls_events_.pop_front();
    return e;
  }
  if (auto e = channels_.poll_event()) return *e;
  return std::nullopt;
}

std::optional<Instant> DataTransport::poll_timeout() const {
  std::optional<Instant> next = dtls_ ? dtls_->poll_timeout() : std::nullopt;
  // The earlier deadline wins: with DTLS due at 50 ms and the channels at 20 ms the result is 20
  // ms, and a missing one is ignored.
  if (auto t = channels_.poll_timeout(); t && (!next || *t < *next)) next = t;
  return next;
}

std::optional<ChannelMessage> DataTransport::poll_message() { return channels_.poll_message(); }

Result<ChannelId> DataTransport::create_channel(std::string label,
                                                const std::optional<DataChannelInit>& init) {
  return channels_.create(std::move(label), init);
}

Result<void> DataTransport::send(ChannelId id, std::span<const uint8_t> data, bool is_string) {
  return channels_.send(id, data, is_string);
}

Result<void> DataTransport::set_buffered_amount_low_threshold(ChannelId id, uint32_t value) {
  return channels_.set_buffered_amount_low_threshold(id, value);
}

Result<void> DataTransport::set_buffered_amount_high_threshold(ChannelId id, uint32_t value) {
  return channels_.set_buffered_amount_high_threshold(id, value);
}

Result<void> DataTransport::close_channel(ChannelId id) { return channels_.close(id); }

void DataTransport::close(Instant now) {
  if (pending_sctp_) {
    pending_sctp_->close();
    pending_sctp_.reset();
  }
  // The order matters: the ABORT has to pass through DTLS while it is still connected, so it is
  // flushed before close() below ends that state.
  channels_.abort();
  flush_sctp();
  if (dtls_) {
    dtls_->close();
    process(now);
  } else {
    channels_.close_all();
  }
}

}  // namespace rtc::datachannel
