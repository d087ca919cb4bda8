/*
 * Answers small questions about a message without serializing it: its wire name, its approximate
 * size in bytes, and the printable name of a read error's category. The size is built from
 * overloads of size_of, one per kind of field, which approximate_size adds up for the type the
 * variant holds. The serializer uses that figure to reserve its output buffer. Nothing here keeps
 * state.
 */
#include "tq-core/signaling/signaling_message.hpp"

namespace tq::core {
namespace {

size_t size_of(const std::string& s) { return s.size(); }
size_t size_of(const std::optional<std::string>& s) { return s ? s->size() : 0; }
size_t size_of(const std::vector<IceServer>& list) {
  size_t n = 0;
  for (const auto& s : list) {
    // The 8 per URL and 32 per server are flat allowances for what surrounds the text. One server
    // with a single 20-byte URL and no credentials counts 20 + 8 + 32 = 60.
    for (const auto& u : s.urls) n += u.size() + 8;
    n += size_of(s.username) + size_of(s.credential) + 32;
  }
  return n;
}
size_t size_of(const std::optional<std::vector<IceServer>>& list) {
  return list ? size_of(*list) : 0;
}

}  // namespace

std::string_view signaling_type_name(const SignalingMessage& message) {
  // The variant's index is used unchecked, so the names must keep the variant's order and the
  // message must hold a value.
  return kSignalingTypeNames[message.index()];
}

std::string_view category_name(SignalingErrorCategory category) {
  switch (category) {
    case SignalingErrorCategory::Syntax:
      return "syntax";
    case SignalingErrorCategory::Data:
      return "data";
    case SignalingErrorCategory::EndOfInput:
      return "end of input";
  }
  // Reached only by a value outside the three enumerators, which is then reported as "data".
  return "data";
}

size_t approximate_size(const SignalingMessage& message) {
  // Added to every message, so a Ping counts 64 and an Answer with a 9-byte target and a 1000-byte
  // sdp counts 1073. Booleans and the sdp_mline_index are not counted separately.
  constexpr size_t kOverhead = 64;
  return kOverhead +
         std::visit(
             [](const auto& m) -> size_t {
               using T = std::decay_t<decltype(m)>;
               if constexpr (std::is_same_v<T, msg::RegisterHost>) {
                 return size_of(m.device_id) + size_of(m.pin) + size_of(m.unattended_password) +
                        size_of(m.device_key) + size_of(m.hostname) + size_of(m.platform);
               } else if constexpr (std::is_same_v<T, msg::HostRegistered>) {
                 return size_of(m.device_id);
               } else if constexpr (std::is_same_v<T, msg::ConnectToHost>) {
                 return size_of(m.target_id) + size_of(m.pin) + size_of(m.auth_kind) +
                        size_of(m.caller_name) + size_of(m.session_kind) + size_of(m.token);
               } else if constexpr (std::is_same_v<T, msg::IncomingConnectionRequest>) {
                 return size_of(m.viewer_id) + size_of(m.auth_type) + size_of(m.caller_name) +
                        size_of(m.session_kind) + size_of(m.ice_servers);
               } else if constexpr (std::is_same_v<T, msg::ConnectionResponse>) {
                 return size_of(m.viewer_id) + size_of(m.reason);
               } else if constexpr (std::is_same_v<T, msg::Offer>) {
                 return size_of(m.target_id) + size_of(m.sdp) + size_of(m.ice_servers);
               } else if constexpr (std::is_same_v<T, msg::Answer>) {
                 return size_of(m.target_id) + size_of(m.sdp);
               } else if constexpr (std::is_same_v<T, msg::IceCandidate>) {
                 return size_of(m.target_id) + size_of(m.candidate) + size_of(m.sdp_mid);
               } else if constexpr (std::is_same_v<T, msg::EndSession>) {
                 return size_of(m.target_id) + size_of(m.reason);
               } else if constexpr (std::is_same_v<T, msg::IceRequest>) {
                 return size_of(m.target_id);
               } else if constexpr (std::is_same_v<T, msg::IceServers>) {
                 return size_of(m.ice_servers);
               } else if constexpr (std::is_same_v<T, msg::Error>) {
                 return size_of(m.code) + size_of(m.message);
               } else {
                 // Ping and Pong end here. A new type with text fields needs its own branch, or it
                 // would count as the overhead alone.
                 return 0;
               }
             },
             message);
}

}  // namespace tq::core
