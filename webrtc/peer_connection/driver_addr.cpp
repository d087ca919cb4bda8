/*
 * Converts socket addresses between the Asio form and the rtc form, and prints an address pair.
 */
#include "webrtc/peer_connection/driver_addr.hpp"

namespace webrtc {

rtc::SocketAddress to_rtc(const SocketAddr& addr) {
  const auto ip = addr.address();
  if (ip.is_v4()) return rtc::SocketAddress::v4(ip.to_v4().to_bytes(), addr.port());
  const auto v6 = ip.to_v6();
  // An IPv4 peer seen through a dual-stack IPv6 socket arrives in mapped form; unwrapping it gives
  // the same rtc address as a plain IPv4 socket would.
  if (v6.is_v4_mapped()) {
    auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    return rtc::SocketAddress::v4(v4.to_bytes(), addr.port());
  }
  return rtc::SocketAddress::v6(v6.to_bytes(), addr.port(), static_cast<uint32_t>(v6.scope_id()));
}

SocketAddr to_asio(const rtc::SocketAddress& addr) {
  if (addr.is_v4()) {
    boost::asio::ip::address_v4::bytes_type b{};
    for (size_t i = 0; i < 4; ++i) b[i] = addr.raw()[i];
    return SocketAddr(boost::asio::ip::address_v4(b), addr.port());
  }
  // The scope id is carried over because a link-local address is ambiguous without it.
  boost::asio::ip::address_v6 v6(addr.raw(), addr.scope_id());
  return SocketAddr(v6, addr.port());
}

std::string FourTuple::to_string() const {
  return fmt::format("FourTuple {{ local_addr: {}, peer_addr: {} }}", local_addr.to_string(),
                     peer_addr.to_string());
}

}  // namespace webrtc
