#pragma once
// The one handle that stands for a transceiver of a connection, kept in the connection's
// `transceiver_handles` so that everyone who asks for an index gets the same object and the
// same two slots. The transceiver itself lives in the stack; the handle re-checks on every
// call that the index still names one ("RTPTransceiver not existed" otherwise) and may
// outlive it.
//
// Lock order: `transceiver_handles`, then a `sender_slot`, then the connection lock, then a
// track's locks. Nothing takes the map or a slot while holding the connection lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/rtp_transceiver/rtp_sender.hpp"

namespace webrtc {

class RtpTransceiver {
 public:
  using SenderSlot = primitives::Mutex<std::optional<std::shared_ptr<RtpSender>>>;
  using ReceiverSlot = primitives::Mutex<std::optional<std::shared_ptr<RtpReceiver>>>;

  // Both slots empty.
  RtpTransceiver(std::shared_ptr<PeerConnectionInner> inner, uint64_t index)
      : inner_(std::move(inner)),
        sender_slot_(std::make_shared<SenderSlot>()),
        receiver_slot_(std::make_shared<ReceiverSlot>()),
        index_(index) {}

  uint64_t id() const { return index_; }
  Task<rtc::Result<std::optional<std::string>>> mid() const;
  // The slot's content, read after the check (a concurrent change may fall in between).
  Task<rtc::Result<std::optional<std::shared_ptr<RtpSender>>>> sender() const;
  Task<rtc::Result<std::optional<std::shared_ptr<RtpReceiver>>>> receiver() const;
  Task<rtc::Result<rtc::RTCRtpTransceiverDirection>> direction() const;
  // A change logs at trace level and asks for negotiation.
  Task<rtc::Result<void>> set_direction(rtc::RTCRtpTransceiverDirection direction) const;
  // Unspecified until negotiated.
  Task<rtc::Result<rtc::RTCRtpTransceiverDirection>> current_direction() const;
  // Inactive both ways for good; a second stop changes nothing.
  Task<rtc::Result<void>> stop() const;
  Task<rtc::Result<void>> set_codec_preferences(
      std::vector<rtc::RTCRtpCodecParameters> codecs) const;

  // Replaces the sender in the slot: the old track's RTCP queue entry goes and the track is
  // unbound; the new track gets an RTCP queue under its id and is bound. False when the new
  // sender's parameters cannot be read (its transceiver lost it meanwhile): the slot then
  // stays empty and the track unbound. The slot lock is held throughout.
  Task<bool> set_sender(std::optional<std::shared_ptr<RtpSender>> sender) const;

  const std::shared_ptr<SenderSlot>& sender_slot() const { return sender_slot_; }
  // Written only by the driver, when a remote track arrives (attach_receiver).
  const std::shared_ptr<ReceiverSlot>& receiver_slot() const { return receiver_slot_; }

 private:
  std::weak_ptr<PeerConnectionInner> inner_;  // weakly: the connection's map holds the handle
  std::shared_ptr<SenderSlot> sender_slot_;
  std::shared_ptr<ReceiverSlot> receiver_slot_;
  uint64_t index_;
};

// The handle of an index, made with empty slots when there is none; the caller holds the
// `transceiver_handles` lock.
std::shared_ptr<RtpTransceiver> transceiver_handle(
    TransceiverHandles& handles, const std::shared_ptr<PeerConnectionInner>& inner, uint64_t index);

// For the driver, when a remote track arrives on a transceiver: takes `transceiver_handles`
// (the caller must not hold the connection lock), gets or makes the handle of that index and
// puts a new receiver for the track into its receiver slot, replacing any there.
Task<std::shared_ptr<RtpReceiver>> attach_receiver(std::shared_ptr<PeerConnectionInner> inner,
                                                   uint64_t index,
                                                   std::shared_ptr<TrackRemote> track);

}  // namespace webrtc
