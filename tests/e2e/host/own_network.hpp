#pragma once
// Moves the test process, before any thread starts, into a user and network namespace of its
// own with `lo` up (and, on request, a veth pair), so fixed ports and bursts of connections touch
// nothing outside it. Children (node) inherit it.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tq::core::e2e {

inline bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// True when the process now runs in its own network namespace; false leaves it where it was.
inline bool enter_own_network() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

// A veth pair in the namespace, qv0 10.77.0.1/24 and qv1 10.77.0.2/24: the host leaves
// loopback out of its candidates, so a session needs addresses of another interface.
inline bool add_veth_pair() {
  return std::system(
             "ip link add qv0 type veth peer name qv1 && ip addr add 10.77.0.1/24 dev qv0 && "
             "ip addr add 10.77.0.2/24 dev qv1 && ip link set qv0 up && ip link set qv1 up") == 0;
}

}  // namespace tq::core::e2e
