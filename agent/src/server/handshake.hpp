#pragma once

// The gate of every connection: the TLS server handshake, then Hello/Welcome and up to three Auth
// attempts under the login limiter. Nothing here has a deadline of its own; the caller bounds it all.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/store.hpp"
#include "base/io_error.hpp"
#include "proto/agent_msg.hpp"
#include "proto/frame.hpp"
#include "runtime/semaphore.hpp"
#include "server/disconnect.hpp"
#include "server/server_shared.hpp"
#include "tlsid/tls_stream.hpp"

namespace agent {

using proto::PREAUTH_MAX_FRAME;
using proto::PROTOCOL_VERSION;
inline constexpr std::size_t MAX_USER_NAME = accounts::MAX_USER_NAME;  // bytes of UTF-8
inline constexpr unsigned MAX_AUTH_ATTEMPTS = 3;

// The rules a peer can break before it is authenticated.
inline constexpr std::string_view PREAUTH_OTHER_CHANNEL = "인증 전 명령 채널 프레임";
inline constexpr std::string_view PREAUTH_UNDECODABLE = "해석할 수 없는 제어 메시지";
inline constexpr std::string_view FIRST_NOT_HELLO = "첫 메시지가 Hello 가 아님";
inline constexpr std::string_view PREAUTH_NOT_AUTH = "인증 전 Auth 가 아닌 메시지";
inline constexpr std::string_view USER_NAME_TOO_LONG = "사용자 이름이 너무 김";

// One checked attempt.
namespace auth_outcome {
struct Success {};
struct Failed {};
struct Locked {
  Duration retry_after;
};
}  // namespace auth_outcome
using AuthOutcome = std::variant<auth_outcome::Success, auth_outcome::Failed, auth_outcome::Locked>;

template <class T>
using Checked = base::Result<T, DisconnectReason>;

// The TLS 1.3 server handshake on an accepted socket. On failure the socket is closed.
asio::awaitable<base::Result<tlsid::TlsStream>> accept_tls(asio::ip::tcp::socket socket, tlsid::SharedTlsSettings tls);

// Hello, Welcome and the Auth attempts. Yields the user name exactly as the peer sent it.
asio::awaitable<Checked<std::string>> handshake_and_auth(tlsid::TlsStream& stream, const ServerShared& shared);

// One Control frame of at most PREAUTH_MAX_FRAME bytes, decoded.
asio::awaitable<Checked<proto::ControlMsg>> read_preauth_frame(tlsid::TlsStream& stream);

// One ControlMsg as one frame; a failed write is Io.
asio::awaitable<Checked<void>> write_control_frame(tlsid::TlsStream& stream, const proto::ControlMsg& msg);

// The password check as one blocking job. It owns what it touches, because it runs to its end even
// when the connection that asked is gone: it checks, records the result in the limiter, then lets the
// permit go. An exception from the check counts as a wrong password.
[[nodiscard]] bool verify_login_blocking(std::shared_ptr<SharedAccounts> accounts, std::string user,
                                         std::string password, std::optional<std::string> stored_hash,
                                         rt::Permit permit, PasswordCheck check);

// The whole seconds a locked peer is told to wait: rounded up, at least 1, at most the u32 maximum.
[[nodiscard]] std::uint32_t retry_after_secs(Duration remaining);

}  // namespace agent
