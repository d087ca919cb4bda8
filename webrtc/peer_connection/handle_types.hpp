#pragma once
// The media and transport handles of a connection, named here so that the connection's shared
// state can hold them before their own headers are included. Each is defined beside its
// operations (webrtc/rtp_transceiver, webrtc/media_stream, webrtc/peer_connection/transport).

namespace webrtc {

class RtpTransceiver;
class RtpSender;
class RtpReceiver;
class TrackLocal;
class TrackRemote;
// What the connection keeps of one remote track: its event queue's sending end and the
// state the driver and the track share.
struct TrackRemoteState;
class SctpTransport;

class DataChannel;

}  // namespace webrtc
