/*
 * Turns tunnel records from and to JSON and holds the rules for the authentication kind, the
 * channel label and the permitted destinations. Forwards are read in, kept in the configuration
 * and written out again inside the TunnelInfo. tunnel_label and parse_tunnel_label are a pair: a
 * change to the format in one needs the same change in the other. The functions keep no state, so
 * they can be called from different threads.
 */
#include "tq-core/tunnel/tunnel_types.hpp"

#include "tq-base/text.hpp"

namespace tq::core::tunnel {

namespace json = proto::json;

namespace {

// `i` is the position in kKeys, so the cases must stay in the same order as the names. The first
// field that cannot be read ends the function with its error.
json::Read<TunnelForward> read_forward(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"id", "local_port", "remote_host", "remote_port"};
  TunnelForward f;
  TQ_TRY((json::read_record(v, {"struct TunnelForward", kKeys, ~std::uint64_t{0}, true, 4},
                            [&](size_t i, const json::Value& field) -> json::Read<void> {
                              switch (i) {
                                case 0:
                                  return json::read_into(field, f.id, json::read_text);
                                case 1:
                                  return json::read_into(field, f.local_port, json::read_u16);
                                case 2:
                                  return json::read_into(field, f.remote_host, json::read_text);
                                default:
                                  return json::read_into(field, f.remote_port, json::read_u16);
                              }
                            })));
  return f;
}

}  // namespace

json::Read<std::vector<TunnelForward>> read_tunnel_forwards(const json::Value& v) {
  return json::read_array<TunnelForward>(v, read_forward);
}

tq::Result<std::vector<TunnelForward>, json::ReadError> parse_tunnel_forwards(
    std::string_view text) {
  return json::parse_value<std::vector<TunnelForward>>(text, read_tunnel_forwards);
}

std::string_view tunnel_state_text(TunnelState state) {
  switch (state) {
    case TunnelState::connecting:
      return "connecting";
    case TunnelState::connected:
      return "connected";
    case TunnelState::disconnected:
      return "disconnected";
    case TunnelState::failed:
      return "failed";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // about a state that was added without a text.
  return "failed";
}

std::string tunnel_info_to_json(const TunnelInfo& info) {
  std::string out;
  json::ObjectWriter obj(out);
  json::write_text_entry(obj, "session_id", info.session_id);
  json::write_text_entry(obj, "target_device_id", info.target_device_id);
  json::write_text_entry(obj, "target_name", info.target_name);
  json::write_text_entry(obj, "state", tunnel_state_text(info.state));
  // The array is written by hand into the string that `obj` also writes to. Each inner object must
  // therefore be ended before the next comma or the closing bracket is added.
  obj.key("forwards").push_back('[');
  for (size_t i = 0; i < info.forwards.size(); ++i) {
    if (i) out.push_back(',');
    const auto& f = info.forwards[i];
    json::ObjectWriter fw(out);
    json::write_text_entry(fw, "id", f.id);
    json::write_uint32_entry(fw, "local_port", f.local_port);
    json::write_text_entry(fw, "remote_host", f.remote_host);
    json::write_uint32_entry(fw, "remote_port", f.remote_port);
    json::end_json_object(fw);
  }
  out.push_back(']');
  json::write_uint32_entry(obj, "active_connections", info.active_connections);
  json::write_uint64_entry(obj, "bytes_sent", info.bytes_sent);
  json::write_uint64_entry(obj, "bytes_received", info.bytes_received);
  if (info.last_error)
    json::write_text_entry(obj, "last_error", *info.last_error);
  else
    obj.key("last_error") += "null";
  json::end_json_object(obj);
  return out;
}

std::string choose_auth_kind(const std::optional<std::string>& auth_kind,
                             std::string_view password) {
  // A requested kind is returned unchecked, and the password is then not looked at.
  if (auth_kind) return *auth_kind;
  std::string_view code = base::trim_white_space(password);
  if (code.empty()) return "prompt";
  // "ab12cd" gives "pin". "ab-12c" also has six characters, but the hyphen makes it "unattended",
  // as does a code of any other length. The size counts bytes, and bytes outside ASCII fail the
  // ranges below.
  if (code.size() == 6) {
    bool alnum = true;
    for (char c : code)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
        alnum = false;
    if (alnum) return "pin";
  }
  return "unattended";
}

std::string tunnel_label(std::string_view remote_host, std::uint16_t remote_port) {
  return "tcp:" + std::string(remote_host) + ":" + std::to_string(remote_port);
}

std::optional<TunnelRequest> parse_tunnel_label(std::string_view label) {
  if (!label.starts_with("tcp:")) return std::nullopt;
  std::string_view rest = label.substr(4);
  // The last colon is the separator, so a host may contain colons itself: "tcp:a:b:80" gives host
  // "a:b" and port 80.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  if (host.empty()) return std::nullopt;
  // One leading plus is accepted: "+80" is 80, while "+" alone and "++80" are invalid.
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value cannot overflow: the largest it can reach is 65535 *
    // 10 + 9 = 655359. "65536" fails at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return TunnelRequest{std::string(host), static_cast<std::uint16_t>(value)};
}

namespace {

// Loopback and private addresses pass, so services on the host itself and on its network can be
// reached.
bool allowed_v4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a == boost::asio::ip::address_v4::broadcast()) return false;
  // 169.254 is the link-local block, and a first byte from 224 to 239 is multicast.
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  return true;
}

}  // namespace

bool is_allowed_tunnel_destination(const boost::asio::ip::address& address) {
  if (address.is_v4()) return allowed_v4(address.to_v4());
  const auto v6 = address.to_v6();
  // Mapped addresses must be unpacked first. Their leading bytes are zero, so the IPv6 tests below
  // would let a mapped multicast address through.
  if (v6.is_v4_mapped())
    return allowed_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (v6.is_unspecified()) return false;
  // The mask keeps the top two bits of the second byte, so fe80 to febf are link-local. For 0x9a
  // it gives 0x80, which is refused; for 0xc0 it gives 0xc0, which passes.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  if (b[0] == 0xff) return false;
  return true;
}

}  // namespace tq::core::tunnel
