#pragma once
// Turns a wildcard bind address into one address per usable local interface address, so that
// every socket is bound to one interface and its host candidate names a reachable address.

#include <functional>
#include <vector>

#include "rtc/common/net.hpp"
#include "tq-base/result.hpp"

namespace webrtc {

// One unicast address of one interface, in the kernel's order.
struct InterfaceAddress {
  rtc::SocketAddress ip;  // port 0
  uint32_t if_index = 0;
  bool deprecated = false;  // IFA_F_DEPRECATED: its preferred lifetime has run out
};

// The machine's addresses from an rtnetlink RTM_GETADDR dump; the error is the system's text.
tq::Result<std::vector<InterfaceAddress>> list_interface_addresses();

using InterfaceSource = std::function<tq::Result<std::vector<InterfaceAddress>>()>;

struct LocalBindAddress {
  rtc::SocketAddress addr;
  bool expanded = false;  // taken from an interface, not configured as it stands
  bool operator==(const LocalBindAddress&) const = default;
};

// Appends the usable interface addresses of `configured`'s family with its port; falls back
// to `configured` itself when there is none or the listing fails.
void expand_local_addresses(const rtc::SocketAddress& configured,
                            std::vector<LocalBindAddress>& list,
                            const InterfaceSource& source = list_interface_addresses);

}  // namespace webrtc
