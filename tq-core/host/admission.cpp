/*
 * Takes a viewer's connection request from arrival to a running session or a refusal. The request
 * first holds a slot under sessions_mutex and, if its type needs a code, an attempt that weighs in
 * the failure log under auth_failures_mutex; the two locks are not nested. A spawned coroutine
 * then waits for the shell's decision. A refusal gives back both the slot and the attempt, while
 * an acceptance turns the slot into a session entry and leaves the attempt to be settled later.
 * The failure log and the relay log both drop their old entries when they are next used, so no
 * timer is needed.
 */
#include "tq-core/host/admission.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "tq-base/text.hpp"
#include "tq-proto/session.hpp"

namespace tq::core {

namespace asio = boost::asio;

namespace {

auto& host_log() {
  static auto log = tq::base::logger("tq_core::host");
  return log;
}

// Expects a type that fix_auth_type has already reduced to one of its five values. With "prompt"
// the shell's acceptance is the whole proof.
bool needs_code(const std::string& auth_type) { return auth_type != "prompt"; }

// The byte length of the UTF-8 character at the start of `s`; a stray byte counts as one.
size_t char_length(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; clean_caller_name tests that before
  // each call.
  auto b = static_cast<unsigned char>(s[0]);
  // The lead byte gives the length: 0xC3 >> 5 is 0x6, so 2; 0xE2 >> 4 is 0xE, so 3; 0xF0 >> 3 is
  // 0x1E, so 4. A continuation byte such as 0x80 matches none and gives 1.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A character cut off by the end of the text counts as one byte, which keeps the caller's
  // remove_prefix within the text.
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return n;
}

// Takes one character as measured by char_length. That has already checked that a second byte is
// at least 0x80, so after 0xC2 only the upper bound is left to test.
bool is_control(std::string_view ch) {
  auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 <= 0x1F || b0 == 0x7F;
  // U+0080 to U+009F
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

// The caller holds auth_failures_mutex. An entry exactly 600 s old goes; one stamped later than
// `now` stays, because the age is only computed once `now` is known not to be earlier.
void prune_failures(AuthFailureLog& log, tq::base::TimePoint now) {
  std::erase_if(log.entries,
                [&](const AuthFailure& e) { return now >= e.at && now - e.at >= kFailureWindow; });
}

// Attempts under way count as if they had failed: recorded weights of 12 and two outstanding
// attempts make 12 + 2 * 4 = 20, which reaches the lockout threshold. The caller holds
// auth_failures_mutex.
int64_t failure_sum(const AuthFailureLog& log) {
  int64_t sum = 0;
  for (const auto& e : log.entries) sum += e.weight;
  return sum + static_cast<int64_t>(log.outstanding.size()) * kOutstandingCodeWeight;
}

// Under one lock: refused when locked out, otherwise the attempt weighs in until settled.
bool try_begin_code_attempt(HostState& state, const std::string& viewer_id) {
  // Checking and inserting under separate locks would let a burst through. With an empty log, five
  // different viewers see sums of 0, 4, 8, 12 and 16 and pass; a sixth sees 20 and is refused.
  std::lock_guard lock(state.auth_failures_mutex);
  prune_failures(state.auth_failures, state.clock().now());
  if (failure_sum(state.auth_failures) >= kLockoutThreshold) return false;
  state.auth_failures.outstanding.insert(viewer_id);
  return true;
}

void release_slot(HostState& state, const std::string& viewer_id) {
  std::lock_guard lock(state.sessions_mutex);
  state.waiting_requests.erase(viewer_id);
}

void refuse(SignalingClient& client, const std::string& viewer_id, const char* reason) {
  client.send(msg::ConnectionResponse{viewer_id, false, std::string(reason)});
}

// Uses the system clock, not the state's clock, because the result is a calendar time. A clock set
// before 1970 gives 0, where the cast would turn a negative count into a huge number.
uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// `pending` is taken by value, so the queue lives as long as the wait. `clock` is a reference and
// must outlive the coroutine; the caller's shared state sees to that.
asio::awaitable<std::optional<IncomingDecision>> wait_for_decision(PendingDecision pending,
                                                                   tq::base::Clock& clock,
                                                                   tq::base::TimePoint until) {
  using namespace asio::experimental::awaitable_operators;
  if (!pending.queue) co_return std::nullopt;
  webrtc::ClockTimer deadline(co_await asio::this_coro::executor, clock);
  deadline.expires_at(until);
  // Whichever side finishes first cancels the other. Index 0 is the queue and index 1 the
  // deadline.
  auto outcome = co_await (pending.queue->receive() || deadline.async_wait());
  // Whatever comes later is not used: the viewer has been declined by then.
  pending.queue->close_receiver();
  // This can itself be empty, when the queue ended without a decision. The caller treats that like
  // the expired deadline.
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

}  // namespace

std::string clean_caller_name(const std::optional<std::string>& name) {
  std::string kept;
  size_t chars = 0;
  std::string_view rest = name ? std::string_view(*name) : std::string_view();
  while (!rest.empty() && chars < kMaxCallerNameChars) {
    size_t n = char_length(rest);
    std::string_view ch = rest.substr(0, n);
    rest.remove_prefix(n);
    // A dropped control character does not count towards the 60, so "A\nB" becomes "AB" with a
    // count of 2. Counting characters instead of bytes keeps the cut from splitting one.
    if (is_control(ch)) continue;
    kept.append(ch);
    ++chars;
  }
  // Trimming only decides whether the name is blank; a name that passes keeps its outer spaces.
  if (tq::base::trim_white_space(kept).empty()) return kDefaultCallerName;
  return kept;
}

std::string fix_auth_type(const std::optional<std::string>& auth_type) {
  if (auth_type && (*auth_type == "pin" || *auth_type == "help" || *auth_type == "account" ||
                    *auth_type == "unattended"))
    return *auth_type;
  return "prompt";
}

void admit_incoming_request(std::shared_ptr<HostState> state,
                            std::shared_ptr<SignalingClient> client,
                            msg::IncomingConnectionRequest request) {
  const std::string viewer_id = request.viewer_id;
  {
    // Duplicate test, limit test and insertion share one lock, so two requests cannot both take
    // the last place. Five sessions and three waiting requests already make 8, and the next one is
    // refused. A duplicate is dropped without an answer, which leaves the first request's answer
    // as the only one.
    std::lock_guard lock(state->sessions_mutex);
    // A viewer with a session, or with a request still waiting, is a duplicate.
    if (state->sessions.count(viewer_id) || state->waiting_requests.count(viewer_id)) return;
    // Waiting requests hold their slot, so a burst cannot pass the limit.
    if (state->sessions.size() + state->waiting_requests.size() >= kSessionLimit) {
      host_log()->warn("Refusing {}: {} sessions are already running",
                       tq::base::peer_text(viewer_id), kSessionLimit);
      refuse(*client, viewer_id, kHostBusy);
      return;
    }
    state->waiting_requests.insert(viewer_id);
  }

  IncomingRequest incoming;
  incoming.viewer_id = viewer_id;
  incoming.caller_name = clean_caller_name(request.caller_name);
  incoming.auth_type = fix_auth_type(request.auth_type);
  // The slot is already taken here, so a lockout has to release it. Otherwise the viewer would
  // count as a duplicate from then on and use up one of the 8 places.
  if (needs_code(incoming.auth_type) && !try_begin_code_attempt(*state, viewer_id)) {
    release_slot(*state, viewer_id);
    host_log()->warn("Refusing {}: too many failed key exchanges recently",
                     tq::base::peer_text(viewer_id));
    refuse(*client, viewer_id, kTooManyWrongCodes);
    return;
  }
  {
    std::shared_lock lock(state->settings_mutex);
    const auto& pw = state->settings.unattended_password;
    // A password of nothing but white space counts as not set.
    incoming.unattended_enabled = pw && !tq::base::trim_white_space(*pw).empty();
  }
  incoming.session_kind = std::string(proto::normalize_session_kind(
      request.session_kind ? std::optional<std::string_view>(*request.session_kind)
                           : std::nullopt));
  host_log()->info("Incoming {} request from {} ({}, auth={})", incoming.session_kind,
                   tq::base::peer_text(incoming.caller_name), tq::base::peer_text(viewer_id),
                   incoming.auth_type);

  // Copied out first, because `state` is moved into the coroutine within the same call and the
  // order in which arguments are evaluated is not fixed.
  auto executor = state->services.executor;
  webrtc::spawn_task(executor,
                     handle_incoming_request(std::move(state), std::move(client),
                                             std::move(incoming), std::move(request.ice_servers)),
                     "incoming request");
}

asio::awaitable<void> handle_incoming_request(std::shared_ptr<HostState> state,
                                              std::shared_ptr<SignalingClient> client,
                                              IncomingRequest request,
                                              std::optional<std::vector<IceServer>> ice_servers) {
  proto::SessionPermissions defaults;
  {
    std::shared_lock lock(state->settings_mutex);
    defaults = state->settings.default_permissions;
  }
  // The 90 seconds count from the moment the shell is asked.
  tq::base::TimePoint until = state->clock().now() + kDecisionDeadline;
  PendingDecision pending = state->events->incoming(request, defaults);
  std::optional<IncomingDecision> decision =
      co_await wait_for_decision(pending, state->clock(), until);
  // A decision that comes after the host stopped sharing starts nothing.
  bool accepted = decision && decision->accepted && state->running.load();
  // No decision, a refusal and a stopped host all end here. The slot is released before the answer
  // goes out, so a viewer that asks again at once is not dropped as a duplicate. Weight 0 ends the
  // code attempt without recording a failure.
  if (!accepted) {
    release_slot(*state, request.viewer_id);
    if (needs_code(request.auth_type)) settle_code_attempt(*state, request.viewer_id, 0);
    host_log()->info("Rejected request from {}", tq::base::peer_text(request.viewer_id));
    refuse(*client, request.viewer_id, kHostDeclined);
    co_return;
  }

  const proto::SessionPermissions& p = decision->permissions;
  // Sent before start_session receives the client, so the acceptance goes ahead of anything the
  // session sends.
  client->send(msg::ConnectionResponse{request.viewer_id, true, std::nullopt});
  auto commands = std::make_shared<CommandQueue>();
  auto inbox = std::make_shared<MessageQueue>();
  SessionInfo info;
  info.viewer_id = request.viewer_id;
  info.caller_name = request.caller_name;
  info.auth_type = request.auth_type;
  info.session_kind = request.session_kind;
  info.started_at = unix_seconds_now();
  // Tunnels are a right the decision grants, never one the viewer's kind takes.
  info.permissions =
      proto::SessionPermissions{p.keyboard_mouse, p.clipboard, p.file_transfer, p.system_keys,
                                request.session_kind == "tunnel" && p.tunneling};
  // The other types start unauthenticated, and their code attempt stays outstanding beyond this
  // function.
  info.authenticated = request.auth_type == "prompt";
  auto entry = std::make_shared<SessionEntry>(CommandSender(commands), QueueSender(inbox), info);
  {
    // The viewer moves from waiting to running under one lock. A gap between the two steps would
    // let a second request from the same viewer in, or one request too many.
    std::lock_guard lock(state->sessions_mutex);
    state->waiting_requests.erase(request.viewer_id);
    state->sessions[request.viewer_id] = entry;
  }
  // Called after the entry is in the map and with no lock held, so the shell can list the sessions
  // from inside this call.
  state->events->session_started(info);

  // The launch carries the narrowed permissions from `info`, not those in the decision. `request`
  // and `entry` are moved from here on.
  SessionLaunch launch{std::move(request), std::move(ice_servers), state,
                       std::move(client),  std::move(entry),       std::move(commands),
                       std::move(inbox),   info.permissions};
  if (state->services.start_session) {
    state->services.start_session(std::move(launch));
  } else {
    end_session_at_once(std::move(launch), kHostStoppedSharing);
  }
}

webrtc::TaskHandle end_session_at_once(SessionLaunch launch, std::string reason) {
  // The reference stays valid because `launch`, taken by value, holds a share of the state.
  HostState& state = *launch.state;
  if (needs_code(launch.request.auth_type)) settle_code_attempt(state, launch.request.viewer_id, 0);
  finish_session(state, *launch.client, launch.request.viewer_id, reason);
  return {};
}

bool is_locked_out(HostState& state) {
  std::lock_guard lock(state.auth_failures_mutex);
  prune_failures(state.auth_failures, state.clock().now());
  return failure_sum(state.auth_failures) >= kLockoutThreshold;
}

void record_auth_failure(HostState& state, int32_t weight) {
  std::lock_guard lock(state.auth_failures_mutex);
  auto now = state.clock().now();
  prune_failures(state.auth_failures, now);
  state.auth_failures.entries.push_back({now, weight});
}

void settle_code_attempt(HostState& state, const std::string& viewer_id, int32_t weight) {
  std::lock_guard lock(state.auth_failures_mutex);
  auto now = state.clock().now();
  prune_failures(state.auth_failures, now);
  auto& outstanding = state.auth_failures.outstanding;
  // Takes away at most one attempt; a viewer without one changes nothing. If the sum was 20 and
  // the weight is 0, it falls to 16 and the next code attempt is let in.
  if (auto it = outstanding.find(viewer_id); it != outstanding.end()) outstanding.erase(it);
  if (weight > 0) state.auth_failures.entries.push_back({now, weight});
}

bool admit_within_minute(HostState& state, const std::string& label) {
  std::lock_guard lock(state.relay_admissions_mutex);
  auto now = state.clock().now();
  std::erase_if(state.relay_admissions,
                [&](const RelayAdmission& e) { return now >= e.at && now - e.at >= kRelayWindow; });
  // A refused call is not recorded, so repeated tries do not lengthen the wait: a place comes free
  // once the oldest entry is 60 s old.
  if (state.relay_admissions.size() >= kRelayAdmissionsPerWindow) return false;
  state.relay_admissions.push_back({now, label});
  return true;
}

void remove_relay_admissions(HostState& state, const std::string& label) {
  std::lock_guard lock(state.relay_admissions_mutex);
  // Removes every entry with this label, so a viewer admitted twice frees two of the six places.
  std::erase_if(state.relay_admissions, [&](const RelayAdmission& e) { return e.label == label; });
}

}  // namespace tq::core
