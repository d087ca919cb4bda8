/*
 * Pairs viewers with hosts in memory and passes signaling messages between the two ends of a pair.
 * A connection is recognised by its outbox: `clients_` gives the role behind a client id, while
 * `hosts_` and `viewers_` hold the record for that role. Registering and connecting fill the maps,
 * relaying reads them to find the peer a sender may reach, and a disconnect removes entries and
 * tells the other side. The private helpers expect `mutex_` to be held already.
 */
#include "services/signal/hub.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "tq-base/log.hpp"
#include "tq-base/random.hpp"
#include "tq-base/text.hpp"
#include "tq-proto/session.hpp"

namespace tq::signal {

namespace msg = tq::core::msg;

namespace {

constexpr const char* kTooManyRequests =
    "This device is receiving too many requests. Try again in a minute.";
constexpr const char* kNoAccountAccess = "This computer does not offer account access";

auto& hub_log() {
  static auto log = tq::base::logger("services_signal::hub");
  return log;
}

// Compares two device keys without a timing signal of where they differ (nor of their
// lengths: both sides are hashed first).
bool keys_equal(const std::string& a, const std::string& b) {
  unsigned char ha[SHA256_DIGEST_LENGTH], hb[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), ha);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), hb);
  return CRYPTO_memcmp(ha, hb, sizeof ha) == 0;
}

// Derives the code from the wording, so a change to the start of kTooManyRequests must be made
// here too, or its code becomes CONNECTION_FAILED.
std::string error_code_for(const std::string& refusal) {
  if (refusal.rfind("This device is receiving", 0) == 0) return "TOO_MANY_ATTEMPTS";
  if (refusal == kNoAccountAccess) return "ACCOUNT_ACCESS_UNAVAILABLE";
  return "CONNECTION_FAILED";
}

tq::Unexpected<Refusal> refuse_connect(std::string text) {
  std::string code = error_code_for(text);
  return tq::Unexpected(Refusal{std::move(code), std::move(text)});
}

}  // namespace

SignalHub::SignalHub(std::function<uint32_t()> draw, tq::base::Clock& clock)
    : draw_(std::move(draw)), clock_(&clock) {
  if (!draw_) draw_ = [] { return tq::base::random_u32(); };
}

tq::Result<std::string, Refusal> SignalHub::register_host(
    const msg::RegisterHost& payload, const SignalOutbox& own,
    const std::optional<std::string>& previous_id) {
  std::string id = tq::proto::device_id_digits(payload.device_id);
  if (id.size() < 6 || id.size() > 12) {
    return tq::Unexpected(
        Refusal{"REGISTRATION_FAILED", "Device ID must have between 6 and 12 digits"});
  }
  std::string key(tq::base::trim_white_space(payload.device_key.value_or("")));

  std::lock_guard lock(mutex_);
  if (auto it = hosts_.find(id); it != hosts_.end()) {
    const HostRecord& old = it->second;
    // An id in use changes hands if its old receiver is gone, the same connection registers again,
    // or the keys match. Without the empty check, two hosts that sent no key would compare equal.
    bool takeover = old.outbox.queue()->receiver_gone() || same_outbox(old.outbox, own) ||
                    (!old.device_key.empty() && keys_equal(old.device_key, key));
    if (!takeover) {
      return tq::Unexpected(
          Refusal{"REGISTRATION_FAILED", "This device ID is online from another connection"});
    }
  }
  // Comes after the takeover check, so a refused registration leaves the earlier entry alone.
  // Registering the same id again keeps its viewers linked.
  if (previous_id && *previous_id != id) disconnect_locked(*previous_id, own);
  // Both entries now hold the new outbox, so a later disconnect by a replaced connection fails the
  // outbox comparison and removes nothing.
  hosts_[id] = HostRecord{id, std::move(key), own, payload.account_access};
  clients_[id] = ClientRole{ClientKind::Host, own};
  hub_log()->info("Host registered successfully: {}", id);
  return id;
}

tq::Result<std::string, Refusal> SignalHub::connect_to_host(
    const msg::ConnectToHost& payload, const SignalOutbox& own,
    const std::optional<std::string>& previous_id, tq::base::TimePoint now) {
  std::string id = tq::proto::device_id_digits(payload.target_id);
  std::string kind(tq::base::trim_white_space(payload.auth_kind.value_or("prompt")));
  // An unknown kind becomes "prompt" and so counts against the prompt limit below.
  if (kind != "pin" && kind != "help" && kind != "account" && kind != "unattended") kind = "prompt";
  std::string session_kind(tq::proto::normalize_session_kind(
      payload.session_kind ? std::optional<std::string_view>(*payload.session_kind)
                           : std::nullopt));

  std::lock_guard lock(mutex_);
  auto host = hosts_.find(id);
  if (host == hosts_.end()) return refuse_connect("Device " + id + " is offline or not found");
  // Limits are kept per host id, so callers of one host share a window. Counting before the access
  // check means that attempts refused there count too.
  if (kind == "account") {
    if (rate_limit_exceeded(account_limits_, id, kAccountLimit, now))
      return refuse_connect(kTooManyRequests);
    if (!host->second.account_access || host->second.device_key.empty())
      return refuse_connect(kNoAccountAccess);
  } else if (kind == "prompt") {
    if (rate_limit_exceeded(prompt_limits_, id, kPromptLimit, now))
      return refuse_connect(kTooManyRequests);
  }

  // Released only now, so the refusals above leave the connection's current entry in place.
  if (previous_id) disconnect_locked(*previous_id, own);
  // A drawn id that is in use is drawn again, so no live viewer is ever replaced.
  std::string viewer_id;
  do {
    viewer_id = "viewer-" + std::to_string(draw_());
  } while (clients_.count(viewer_id) || viewers_.count(viewer_id));
  // The release above may have removed the host itself (a host connecting to itself).
  host = hosts_.find(id);
  if (host == hosts_.end()) return refuse_connect("Device " + id + " is offline or not found");

  viewers_[viewer_id] = ViewerLink{id, own};
  clients_[viewer_id] = ClientRole{ClientKind::Viewer, own};
  host->second.outbox.push(msg::IncomingConnectionRequest{viewer_id, kind, payload.caller_name,
                                                          session_kind, std::nullopt});
  hub_log()->info("Viewer {} requested connection to host {} [auth: {}]", viewer_id, id, kind);
  return viewer_id;
}

// Counts in fixed windows: the first call at least 60 seconds after a window's start opens the
// next with a count of 1. With a limit of 6, the sixth call passes and the seventh is refused;
// refused calls count too.
bool SignalHub::rate_limit_exceeded(std::unordered_map<std::string, RateWindow>& limits,
                                    const std::string& key, uint32_t limit,
                                    tq::base::TimePoint now) {
  auto [it, inserted] = limits.try_emplace(key, RateWindow{0, now});
  RateWindow& w = it->second;
  // The caller receives `now` before it waits for the lock, so it can precede `window_start`; such
  // a call counts in the current window.
  auto elapsed = now > w.window_start ? now - w.window_start : tq::base::Duration::zero();
  if (elapsed >= kRateWindow) {
    w.window_start = now;
    w.count = 1;
  } else {
    ++w.count;
  }
  return w.count > limit;
}

// A host must name a viewer linked to it; a viewer's `target_id` is ignored, as its link already
// names the host. The result points into a map, so use it only under the lock.
const SignalOutbox* SignalHub::hub_find_peer(const ClientRole* sender, const std::string& client_id,
                                             const std::string& target_id) const {
  if (!sender) return nullptr;
  if (sender->kind == ClientKind::Host) {
    auto v = viewers_.find(target_id);
    if (v != viewers_.end() && v->second.host_id == client_id) return &v->second.outbox;
    return nullptr;
  }
  auto v = viewers_.find(client_id);
  if (v == viewers_.end()) return nullptr;
  auto h = hosts_.find(v->second.host_id);
  return h == hosts_.end() ? nullptr : &h->second.outbox;
}

void SignalHub::relay_message(const std::string& client_id, const SignalOutbox& own,
                              SignalingMessage message) {
  std::lock_guard lock(mutex_);
  const ClientRole* role = nullptr;
  // The id alone is not enough: after a takeover the old connection may still send under it, but
  // `role` stays null and nothing is relayed.
  if (auto c = clients_.find(client_id); c != clients_.end() && same_outbox(c->second.outbox, own))
    role = &c->second;

  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::ConnectionResponse>) {
          const SignalOutbox* peer = hub_find_peer(role, client_id, m.viewer_id);
          // A viewer's lookup yields its host, so the kind test is what stops a ConnectionResponse
          // sent by a viewer.
          if (peer && role->kind == ClientKind::Host) peer->push(std::move(m));
        } else if constexpr (std::is_same_v<T, msg::Offer> || std::is_same_v<T, msg::Answer>) {
          const SignalOutbox* peer = hub_find_peer(role, client_id, m.target_id);
          if (!peer) {
            hub_log()->warn("{} from {} to {} refused: not in that session",
                            std::is_same_v<T, msg::Offer> ? "Offer" : "Answer", client_id,
                            tq::base::peer_text(m.target_id, 64));
            return;
          }
          // Rewritten only after the lookup has used it, to tell the receiver who sent the
          // message: an Offer from host 123456 to viewer-7 arrives with `target_id` 123456.
          m.target_id = client_id;
          if constexpr (std::is_same_v<T, msg::Offer>) m.ice_servers.reset();
          peer->push(std::move(m));
        } else if constexpr (std::is_same_v<T, msg::IceCandidate> ||
                             std::is_same_v<T, msg::EndSession>) {
          const SignalOutbox* peer = hub_find_peer(role, client_id, m.target_id);
          if (!peer) return;
          m.target_id = client_id;
          peer->push(std::move(m));
        }
        // HostRegistered, IncomingConnectionRequest, IceServers, Error and the rest: dropped.
      },
      message);
}

void SignalHub::disconnect_client(const std::string& client_id, const SignalOutbox& own) {
  std::lock_guard lock(mutex_);
  disconnect_locked(client_id, own);
}

// Needs `mutex_` held: register_host and connect_to_host call it under their own lock, and a
// std::mutex cannot be locked twice.
void SignalHub::disconnect_locked(const std::string& client_id, const SignalOutbox& own) {
  auto c = clients_.find(client_id);
  // Entries that another connection has taken over are not this connection's to remove.
  if (c == clients_.end() || !same_outbox(c->second.outbox, own)) return;
  ClientKind kind = c->second.kind;
  clients_.erase(c);
  if (kind == ClientKind::Viewer) {
    hub_log()->info("Viewer disconnected: {}", client_id);
    auto v = viewers_.find(client_id);
    // If the host left first, the loop below has already erased this link but not the `clients_`
    // entry, so there is no one to notify.
    if (v == viewers_.end() || !same_outbox(v->second.outbox, own)) return;
    std::string host_id = std::move(v->second.host_id);
    viewers_.erase(v);
    if (auto h = hosts_.find(host_id); h != hosts_.end())
      h->second.outbox.push(msg::EndSession{client_id, "Viewer disconnected"});
    return;
  }
  hub_log()->info("Host disconnected: {}", client_id);
  auto h = hosts_.find(client_id);
  if (h != hosts_.end() && same_outbox(h->second.outbox, own)) hosts_.erase(h);
  for (auto v = viewers_.begin(); v != viewers_.end();) {
    if (v->second.host_id == client_id) {
      v->second.outbox.push(msg::EndSession{client_id, "Host went offline"});
      v = viewers_.erase(v);
    } else {
      ++v;
    }
  }
}

size_t SignalHub::host_count() const {
  std::lock_guard lock(mutex_);
  return hosts_.size();
}

// Counts links, so a viewer whose host went offline is left out even while its `clients_` entry
// remains.
size_t SignalHub::viewer_count() const {
  std::lock_guard lock(mutex_);
  return viewers_.size();
}

}  // namespace tq::signal
