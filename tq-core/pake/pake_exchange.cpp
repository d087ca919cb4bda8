// The host's and the viewer's state records over the four messages' fields.
#include <vector>

#include "tq-base/base64.hpp"
#include "tq-base/text.hpp"
#include "tq-core/pake/pake.hpp"
#include "tq-core/pake/unicode_text.hpp"

namespace tq::core::pake {
namespace {

// The views point into s, so the HostSecrets must outlive the result. An absent secret stays
// nullopt, while an empty string comes back as an empty view that the caller has to reject.
std::optional<std::string_view> secret_of(const HostSecrets& s, AuthKind kind) {
  switch (kind) {
    case AuthKind::kPin:
      return std::string_view(s.pin);
    case AuthKind::kUnattended:
      return s.unattended_password;
    case AuthKind::kHelp:
      return s.help_secret;
    case AuthKind::kAccount:
      return s.account_secret;
  }
  return std::nullopt;
}

}  // namespace

PakeHostExchange::PakeHostExchange(std::string admitted_kind)
    : admitted_kind_(std::move(admitted_kind)) {}

// An empty draw_y acts like the other constructor, because on_auth_start tests it before calling.
PakeHostExchange::PakeHostExchange(std::string admitted_kind, std::function<Scalar()> draw_y)
    : admitted_kind_(std::move(admitted_kind)), draw_y_(std::move(draw_y)) {}

std::optional<PakeHostExchange::Reply> PakeHostExchange::on_auth_start(
    std::string_view kind, std::string_view x, const HostSecrets& secrets,
    std::string_view host_device_id, std::string_view host_fingerprint,
    std::string_view viewer_fingerprint) {
  // One guess per session: a repeated AuthStart is a failure, and it drops the pending one.
  const bool repeated = start_seen_;
  // Set before any check, so a first AuthStart that fails on its kind, secret or Base64 uses up
  // the session's one try too.
  start_seen_ = true;
  pending_.reset();
  if (repeated) return std::nullopt;
  const std::optional<AuthKind> k = auth_kind_from_text(kind);
  // Being a known kind is not enough: a viewer admitted as "help" cannot switch to "pin" here.
  if (!k || kind != admitted_kind_) return std::nullopt;
  const std::optional<std::string_view> secret = secret_of(secrets, *k);
  if (!secret || base::trim_white_space(*secret).empty()) return std::nullopt;
  const std::optional<std::vector<uint8_t>> x_bytes = base::base64_decode(x);
  if (!x_bytes) return std::nullopt;
  // draw_y_ runs only after the checks above have passed, so a rejected AuthStart takes no scalar
  // from a fixed run.
  std::optional<PakeHostReply> reply =
      draw_y_ ? pake_host_respond_with(*k, secret, *x_bytes, host_device_id, host_fingerprint,
                                       viewer_fingerprint, draw_y_())
              : pake_host_respond(*k, secret, *x_bytes, host_device_id, host_fingerprint,
                                  viewer_fingerprint);
  if (!reply) return std::nullopt;
  // The only place where pending_ is filled, so waiting_for_confirm() turns true only once a reply
  // exists. Just the transcript hash and the kind are kept; y and w are not.
  pending_ = reply->state;
  return Reply{base::base64_encode(reply->y_point), base::base64_encode(reply->mac)};
}

std::optional<AuthKind> PakeHostExchange::on_auth_confirm(std::string_view mac) {
  // Taken out before the MAC is looked at, so each reply allows one confirmation: after a wrong
  // MAC, a second call finds nothing pending and fails even with the right one.
  const std::optional<PakeHostState> state = pending_;
  pending_.reset();
  if (!state) return std::nullopt;
  const std::optional<std::vector<uint8_t>> mac_bytes = base::base64_decode(mac);
  if (!mac_bytes || !pake_host_check(*state, *mac_bytes)) return std::nullopt;
  return state->kind;
}

PakeViewerExchange::Start PakeViewerExchange::start(std::string_view current_kind,
                                                    std::string_view secret,
                                                    std::string_view target_device_id) {
  const AuthKind kind = viewer_auth_kind(current_kind);
  started_ = true;
  pending_ = pake_viewer_start(kind, secret, target_device_id);
  // Sends the resolved kind, not current_kind, so the host hashes the same kind text into w. An
  // unknown text therefore travels as "pin".
  return {std::string(auth_kind_text(kind)), base::base64_encode(pending_->x_point)};
}

Result<std::string> PakeViewerExchange::on_auth_reply(std::string_view y, std::string_view mac,
                                                      std::string_view host_fingerprint,
                                                      std::string_view viewer_fingerprint) {
  // Moving from an optional leaves it engaged, so the reset below is needed to make a second
  // AuthReply fail as unexpected.
  std::optional<PakeViewerState> state = std::move(pending_);
  pending_.reset();
  if (!state) return fail(std::string(kUnexpectedReply));
  const std::optional<std::vector<uint8_t>> y_bytes = base::base64_decode(y);
  const std::optional<std::vector<uint8_t>> mac_bytes = base::base64_decode(mac);
  if (!y_bytes || !mac_bytes) return fail(std::string(kBadReply));
  Result<Bytes32> confirm =
      pake_viewer_finish(*state, *y_bytes, *mac_bytes, host_fingerprint, viewer_fingerprint);
  if (!confirm) return Unexpected(std::move(confirm).error());
  // Reached only when pake_viewer_finish has matched the host's MAC; on_auth_result depends on
  // this.
  verified_ = true;
  return base::base64_encode(*confirm);
}

Result<void> PakeViewerExchange::on_auth_result(bool ok,
                                                std::optional<std::string_view> reason) const {
  // The host's own reason wins when it gives one, even an empty one; kWrongCode fills in only for
  // an absent reason.
  if (!ok) return fail(std::string(reason.value_or(kWrongCode)));
  // The host's word alone does not count: an ok that arrives without a verified AuthReply ends as
  // kHostNotProved.
  if (!verified_) return fail(std::string(kHostNotProved));
  return {};
}

}  // namespace tq::core::pake
