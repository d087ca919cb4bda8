/*
 * Checks how a configured wildcard address turns into the concrete addresses to bind. Scripted
 * interface lists cover the filtering, order and duplicates without touching the machine. The
 * kernel's own listing is then tested in a forked child with a network namespace of its own, and
 * once more on the machine as it is. Expansion appends to the caller's list, so what earlier calls
 * left there affects the result.
 */
#include "webrtc/peer_connection/driver_interfaces.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace webrtc {
namespace {

rtc::SocketAddress addr(const char* text) { return *rtc::SocketAddress::parse(text); }

// The port is 0 because an interface has none; the ports in the results come from the configured
// wildcard.
InterfaceAddress iface(const char* ip, bool deprecated = false) {
  return {*rtc::SocketAddress::parse_ip(ip, 0), 1, deprecated};
}

InterfaceSource scripted(std::vector<InterfaceAddress> list) {
  // Holds its own copy of the list, so the source stays valid after the argument is gone and gives
  // the same answer on each call.
  return [list] { return tq::Result<std::vector<InterfaceAddress>>(list); };
}

struct ExpandCase {
  const char* name;
  std::vector<LocalBindAddress> before;
  const char* configured;
  std::vector<InterfaceAddress> interfaces;
  // The flag is true for an address that came out of a wildcard and false for one listed as
  // configured, including a wildcard left in place.
  std::vector<LocalBindAddress> after;
};

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, ReplacesAWildcardByTheUsableAddressesOfItsFamily) {
  const auto& c = GetParam();
  auto list = c.before;
  expand_local_addresses(addr(c.configured), list, scripted(c.interfaces));
  EXPECT_EQ(list, c.after);
}

const std::vector<InterfaceAddress> kMachine = {
    iface("192.168.1.20"), iface("10.8.0.2"), iface("169.254.3.4"), iface("127.0.0.1"),
    iface("fe80::1"),      iface("::1"),      iface("2001:db8::5"), iface("2001:db8::6", true)};

// An address already in the list is neither added again nor given a new flag. A wildcard without
// any usable address of its family is appended each time, so one entry becomes two.
INSTANTIATE_TEST_SUITE_P(
    Cases, Expand,
    ::testing::Values(ExpandCase{"IPv4InInterfaceOrder",
                                 {},
                                 "0.0.0.0:0",
                                 kMachine,
                                 {{addr("192.168.1.20:0"), true}, {addr("10.8.0.2:0"), true}}},
                      ExpandCase{"IPv6WithThePortAndNoDeprecatedAddress",
                                 {},
                                 "[::]:7000",
                                 kMachine,
                                 {{addr("[2001:db8::5]:7000"), true}}},
                      ExpandCase{"OnlyLoopbackAndLinkLocalBindTheWildcard",
                                 {},
                                 "0.0.0.0:0",
                                 {iface("127.0.0.1"), iface("169.254.1.1"), iface("fe80::2")},
                                 {{addr("0.0.0.0:0"), false}}},
                      ExpandCase{"TheSameWildcardTwiceAddsNothing",
                                 {{addr("192.168.1.20:0"), true}, {addr("10.8.0.2:0"), true}},
                                 "0.0.0.0:0",
                                 kMachine,
                                 {{addr("192.168.1.20:0"), true}, {addr("10.8.0.2:0"), true}}},
                      ExpandCase{"AnUnusableWildcardTwiceIsListedTwice",
                                 {{addr("0.0.0.0:0"), false}},
                                 "0.0.0.0:0",
                                 {iface("127.0.0.1")},
                                 {{addr("0.0.0.0:0"), false}, {addr("0.0.0.0:0"), false}}},
                      ExpandCase{"AConfiguredAddressKeepsItsFlag",
                                 {{addr("10.8.0.2:0"), false}},
                                 "0.0.0.0:0",
                                 kMachine,
                                 {{addr("10.8.0.2:0"), false}, {addr("192.168.1.20:0"), true}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Expand, AFailedListingBindsTheWildcardOnce) {
  InterfaceSource failing = [] {
    return tq::Result<std::vector<InterfaceAddress>>(tq::fail("Permission denied"));
  };
  std::vector<LocalBindAddress> list;
  expand_local_addresses(addr("0.0.0.0:0"), list, failing);
  expand_local_addresses(addr("0.0.0.0:0"), list, failing);
  // Two calls leave one entry, unlike a listing that succeeds but has nothing usable.
  EXPECT_EQ(list, (std::vector<LocalBindAddress>{{addr("0.0.0.0:0"), false}}));
}

// The kernel's own list, in a namespace whose veth interface carries a usable, a link-local
// and a deprecated IPv6 address next to an IPv4 one.
int expand_in_namespace() {
  // Moves the calling process to a new, empty network namespace, so this must run in a child. Each
  // return code names the step that failed.
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  // `nodad` skips duplicate address detection, so the IPv6 addresses are usable at once;
  // `preferred_lft 0` makes fd00:78::1 deprecated from the start.
  if (std::system("ip link set lo up && ip link add qa type veth peer name qb && "
                  "ip link set qa up && ip link set qb up && "
                  "ip addr add 10.77.0.1/24 dev qa && "
                  "ip -6 addr add fd00:77::1/64 dev qa nodad && "
                  "ip -6 addr add fe80::77/64 dev qa nodad && "
                  "ip -6 addr add fd00:78::1/64 dev qa nodad preferred_lft 0") != 0)
    return 11;
  auto listed = list_interface_addresses();
  if (!listed) return 12;
  bool saw_deprecated = false;
  for (const auto& a : *listed)
    if (a.ip == *rtc::SocketAddress::parse_ip("fd00:78::1", 0)) saw_deprecated = a.deprecated;
  // Without this, a kernel that had not marked the address would make the next check fail for an
  // unclear reason.
  if (!saw_deprecated) return 13;
  std::vector<LocalBindAddress> list;
  expand_local_addresses(addr("[::]:0"), list);
  if (list != std::vector<LocalBindAddress>{{addr("[fd00:77::1]:0"), true}}) return 14;
  // Expansion appends, so the IPv6 result has to go first.
  list.clear();
  expand_local_addresses(addr("0.0.0.0:4000"), list);
  if (list != std::vector<LocalBindAddress>{{addr("10.77.0.1:4000"), true}}) return 15;
  return 0;
}

TEST(InterfaceListing, AVethInANamespaceExpandsToItsUsableAddresses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers inherited from the test process, which would
  // otherwise run or print twice.
  if (pid == 0) ::_exit(expand_in_namespace());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Fails if a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

TEST(InterfaceListing, ThisMachineListsItsLoopback) {
  auto listed = list_interface_addresses();
  ASSERT_TRUE(listed) << listed.error().display();
  bool loopback = false;
  // The raw listing keeps loopback addresses; only the expansion leaves them out.
  for (const auto& a : *listed) loopback = loopback || a.ip.is_loopback();
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace webrtc
