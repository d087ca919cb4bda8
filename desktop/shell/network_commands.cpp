// Network status: where the embedded signaling server can be reached on the local network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "desktop/shell/commands.hpp"
#include "tq-core/async/blocking.hpp"

namespace desktop {
namespace json = tq::proto::json;

namespace {

// The local address of the route towards `probe` (a literal address: nothing is resolved and
// nothing is sent), or "127.0.0.1".
std::string local_ip(const std::string& probe) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  int family = AF_INET;
  // inet_pton returns 1 only for a literal of the family asked for, so a host name or an empty
  // probe fails both attempts and ends at the loopback fallback.
  if (::inet_pton(AF_INET, probe.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
  } else if (::inet_pton(AF_INET6, probe.c_str(), &v6.sin6_addr) == 1) {
    family = AF_INET6;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
  } else {
    return "127.0.0.1";
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  std::string out = "127.0.0.1";
  // Connecting a datagram socket only makes the kernel choose a route and a source address, which
  // getsockname then reads back. With no route connect fails, and the loopback address set above
  // stays.
  int rc = family == AF_INET ? ::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4)
                             : ::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        local.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (::inet_ntop(local.ss_family, addr, text, sizeof text)) out = text;
  }
  ::close(fd);
  return out;
}

// The default route's interface from /proc/net/route.
std::optional<std::string> default_route_interface() {
  std::ifstream in("/proc/net/route");
  std::string line;
  // The first line holds the column titles, so it is dropped before the search.
  std::getline(in, line);
  while (std::getline(in, line)) {
    char name[64] = {}, dest[16] = {};
    // The widths leave room for the closing zero in both buffers. Destinations are printed as
    // eight hex digits, so the default route reads 00000000. The first match wins; metrics are not
    // compared.
    if (std::sscanf(line.c_str(), "%63s %15s", name, dest) == 2 && std::string(dest) == "00000000")
      return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

Task<Answer> get_signaling_status(std::shared_ptr<AppState> app, Args) {
  std::string ip = local_ip(app->services.route_probe);
  // The pointer is tested before load, so a null one reads as not running.
  bool running =
      app->services.embedded_server_started && app->services.embedded_server_started->load();
  std::string url;
  {
    // The lock covers only the copy; the answer is built without it.
    std::lock_guard lock(app->signal_url_mutex);
    url = app->signal_url;
  }
  std::string out;
  json::ObjectWriter o(out);
  json::write_bool_entry(o, "running", running);
  json::write_uint32_entry(o, "port", 3000);
  json::write_text_entry(o, "ws_url", url);
  json::write_text_entry(
      o, "lan_ws_url",
      "ws://" + (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":3000/ws");
  json::write_text_entry(o, "local_ip", ip);
  json::end_json_object(o);
  co_return out;
}

Task<Answer> local_network(std::shared_ptr<AppState> app, Args) {
  // The file reads can block, so they run as a job on the blocking executor. The job captures
  // nothing and so depends on no state of the coroutine.
  std::function<std::string()> info_job = [] {
    auto name = default_route_interface();
    std::optional<std::string> kind;
    bool wifi = false;
    if (name) {
      std::error_code ec;
      // The error_code overload turns a failed lookup into false instead of an exception.
      wifi = std::filesystem::exists("/sys/class/net/" + *name + "/wireless", ec);
      // Interfaces without hardware, such as bridges and tunnels, are listed here; they keep their
      // name in the answer but get no kind.
      bool virtual_if = std::filesystem::exists("/sys/devices/virtual/net/" + *name, ec);
      if (wifi)
        kind = "wifi";
      else if (!virtual_if)
        kind = "ethernet";
    }
    std::string out;
    json::ObjectWriter o(out);
    json::write_optional_text_entry(o, "interface", name);
    json::write_optional_text_entry(o, "kind", kind);
    json::write_bool_entry(o, "wifiActive", wifi);
    // key writes only the name, so the null value is appended to the same string by hand.
    o.key("wifiChannel");
    out += "null";
    json::write_bool_entry(o, "awdlActive", false);
    json::end_json_object(o);
    return out;
  };
  auto info = co_await tq::core::async::run_blocking<std::string>(
      app->services.blocking, std::move(info_job), "local_network");
  // A job that fails gives the JSON value null, not an error.
  if (!info) co_return std::string("null");
  co_return std::move(*info);
}

}  // namespace desktop
