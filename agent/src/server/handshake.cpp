#include "server/handshake.hpp"

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "accounts/limiter.hpp"
#include "agent/server.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/blocking.hpp"

namespace agent {

namespace {

template <class R>
std::unexpected<DisconnectReason> fail(R r) {
  return std::unexpected(DisconnectReason(std::move(r)));
}

// Sends close_notify and ends the TCP sending side; failures change nothing, the connection is closing.
asio::awaitable<void> close_write_side(tlsid::TlsStream& stream) {
  (void)co_await stream.async_shutdown_send(rt::AS_TUPLE);
  std::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// One attempt from the verify permit to the limiter's answer and, when it lets the attempt through, the
// password check on the blocking pool.
asio::awaitable<AuthOutcome> check_attempt(const ServerShared& shared, std::string user, std::string password) {
  rt::Permit permit = co_await shared.verify_permits.async_acquire();
  accounts::LoginCheck check;
  {
    std::lock_guard lock(shared.accounts->mutex);
    auto& store = shared.accounts->store;
    check = accounts::login_from_agent(store, user, store.clock->now());
  }
  if (const auto* locked = std::get_if<accounts::Locked>(&check)) {
    permit.release();
    co_return auth_outcome::Locked{locked->retry_after};
  }
  auto job = [accounts = shared.accounts, user = std::move(user), password = std::move(password),
              stored_hash = std::move(std::get<accounts::Proceed>(check).stored_hash), permit = std::move(permit),
              check_password = shared.check_password]() mutable {
    return verify_login_blocking(std::move(accounts), std::move(user), std::move(password), std::move(stored_hash),
                                 std::move(permit), std::move(check_password));
  };
  const bool ok = co_await rt::run_blocking(*shared.pool, std::move(job));
  if (ok) co_return auth_outcome::Success{};
  co_return auth_outcome::Failed{};
}

// The reply to an attempt that did not succeed, logged without the peer label (the caller has it).
proto::AuthFailure refusal_for(const AuthOutcome& outcome, std::string_view user) {
  if (const auto* locked = std::get_if<auth_outcome::Locked>(&outcome)) {
    base::log::warn(LOG_TARGET, "인증 거부(잠김) — {}", base::quoted_for_log(user));
    return proto::auth::Locked{retry_after_secs(locked->retry_after)};
  }
  base::log::warn(LOG_TARGET, "인증 실패 — {}", base::quoted_for_log(user));
  return proto::auth::WrongCredentials{};
}

// After Welcome: Auth messages until one succeeds or the third has failed.
asio::awaitable<Checked<std::string>> auth_attempts(tlsid::TlsStream& stream, const ServerShared& shared) {
  for (unsigned failures = 0;;) {
    auto msg = co_await read_preauth_frame(stream);
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    auto* auth = std::get_if<proto::control::Auth>(&*msg);
    if (!auth) co_return fail(reason::Violation{PREAUTH_NOT_AUTH});
    // Counted in bytes, before the limiter sees the name.
    if (auth->user.size() > MAX_USER_NAME) co_return fail(reason::Violation{USER_NAME_TOO_LONG});

    const auto outcome = co_await check_attempt(shared, auth->user, std::move(auth->password));
    if (std::holds_alternative<auth_outcome::Success>(outcome)) {
      const proto::ControlMsg ok = proto::control::AuthOk{};
      auto written = co_await write_control_frame(stream, ok);
      if (!written) co_return std::unexpected(std::move(written.error()));
      co_return std::move(auth->user);
    }
    const proto::ControlMsg refused = proto::control::AuthFailed{refusal_for(outcome, auth->user)};
    auto written = co_await write_control_frame(stream, refused);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (++failures >= MAX_AUTH_ATTEMPTS) {
      co_await close_write_side(stream);
      co_return fail(reason::AuthFailed{});
    }
  }
}

}  // namespace

asio::awaitable<base::Result<tlsid::TlsStream>> accept_tls(asio::ip::tcp::socket socket, tlsid::SharedTlsSettings tls) {
  tlsid::TlsStream stream(std::move(socket), std::move(tls));
  auto [ec] = co_await stream.async_handshake(rt::AS_TUPLE);
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  co_return std::move(stream);
}

asio::awaitable<Checked<proto::ControlMsg>> read_preauth_frame(tlsid::TlsStream& stream) {
  auto frame = co_await proto::read_frame(stream, PREAUTH_MAX_FRAME);
  if (!frame) co_return std::unexpected(disconnect_reason_from_read_error(std::move(frame.error())));
  if (frame->channel != proto::Channel::Control) co_return fail(reason::Violation{PREAUTH_OTHER_CHANNEL});
  auto msg = proto::decode_control_msg(frame->payload);
  if (!msg) co_return fail(reason::Violation{PREAUTH_UNDECODABLE});
  co_return std::move(*msg);
}

asio::awaitable<Checked<void>> write_control_frame(tlsid::TlsStream& stream, const proto::ControlMsg& msg) {
  const auto payload = proto::encode_control_msg(msg);
  auto written = co_await proto::write_frame(stream, proto::Channel::Control, payload);
  if (!written) co_return fail(reason::Io{std::move(written.error())});
  co_return Checked<void>{};
}

asio::awaitable<Checked<std::string>> handshake_and_auth(tlsid::TlsStream& stream, const ServerShared& shared) {
  auto first = co_await read_preauth_frame(stream);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const auto* hello = std::get_if<proto::control::Hello>(&*first);
  if (!hello) co_return fail(reason::Violation{FIRST_NOT_HELLO});
  if (hello->version != PROTOCOL_VERSION) {
    const auto peer_version = hello->version;
    const proto::ControlMsg mismatch = proto::control::VersionMismatch{PROTOCOL_VERSION};
    auto written = co_await write_control_frame(stream, mismatch);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_await close_write_side(stream);
    co_return fail(reason::VersionMismatch{peer_version});
  }
  const proto::ControlMsg welcome = proto::control::Welcome{PROTOCOL_VERSION, shared.options.name};
  auto welcomed = co_await write_control_frame(stream, welcome);
  if (!welcomed) co_return std::unexpected(std::move(welcomed.error()));
  co_return co_await auth_attempts(stream, shared);
}

bool verify_login_blocking(std::shared_ptr<SharedAccounts> accounts, std::string user, std::string password,
                           std::optional<std::string> stored_hash, rt::Permit permit, PasswordCheck check) {
  bool ok = false;
  try {
    // Without a stored hash the check only costs the time of a real one; it never lets anybody in.
    ok = check(stored_hash, password) && stored_hash.has_value();
  } catch (...) {
    ok = false;
  }
  {
    std::lock_guard lock(accounts->mutex);
    accounts::record_login_result_from_agent(accounts->store, user, ok);
  }
  permit.release();
  return ok;
}

std::uint32_t retry_after_secs(Duration remaining) {
  constexpr std::uint64_t MAX_SECS = std::numeric_limits<std::uint32_t>::max();
  if (remaining <= Duration::zero()) return 1;
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count());
  constexpr std::uint64_t NS_PER_SEC = 1'000'000'000;
  const std::uint64_t secs = ns / NS_PER_SEC + (ns % NS_PER_SEC != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(secs, 1, MAX_SECS));
}

}  // namespace agent
