#pragma once

// The agent server's settings and the state every connection shares.

#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/store.hpp"
#include "agent/channels.hpp"
#include "agent/disconnect.hpp"
#include "agent/screen_link.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"
#include "tlsid/tls_config.hpp"

namespace agent {

inline constexpr std::size_t MAX_PREAUTH_CONNECTIONS = 64;
inline constexpr std::size_t MAX_CONCURRENT_VERIFIES = 4;

inline constexpr Duration AUTH_TIMEOUT = std::chrono::seconds(30);
inline constexpr Duration PING_INTERVAL = std::chrono::seconds(15);
inline constexpr Duration PONG_TIMEOUT = std::chrono::seconds(30);
inline constexpr Duration SHUTDOWN_GRACE = std::chrono::seconds(12);
inline constexpr Duration ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(100);

// The server's settings. The server fixes the defaults; tests shorten the durations.
struct AgentOptions {
  std::string name;                      // sent to viewers in Welcome
  Duration auth_timeout = AUTH_TIMEOUT;  // from accept to the end of authentication
  Duration ping_interval = PING_INTERVAL;
  Duration pong_timeout = PONG_TIMEOUT;  // counted from the oldest unanswered Ping
  Duration shutdown_grace = SHUTDOWN_GRACE;
  Duration accept_error_pause = ACCEPT_ERROR_PAUSE;
  std::optional<asio::ip::address_v4> allow_from;  // when set, only this peer is served
};

// The agent's one accounts store. The store has no lock of its own; this mutex is held only around the
// limiter calls, never around a password check.
struct SharedAccounts {
  explicit SharedAccounts(accounts::AccountStore s) : store(std::move(s)) {}
  std::mutex mutex;
  accounts::AccountStore store;
};

// The password check: true when `password` matches the stored hash (none: an unknown name). Blocking.
using PasswordCheck = std::function<bool(const std::optional<std::string>& stored, std::string_view password)>;

// Shared by the server task and every connection; not changed once serving starts, except through the
// accounts mutex and the semaphores.
struct ServerShared {
  std::string name;
  Duration auth_timeout{};
  Duration ping_interval{};
  Duration pong_timeout{};
  Duration shutdown_grace{};
  Duration accept_error_pause{};
  tlsid::SharedTlsSettings tls;
  std::shared_ptr<SharedAccounts> accounts;
  rt::Semaphore verify_permits{MAX_CONCURRENT_VERIFIES};   // password checks at once, all connections
  rt::Semaphore preauth_permits{MAX_PREAUTH_CONNECTIONS};  // connections not yet authenticated
  std::shared_ptr<ScreenSessionHandle> screen;
  std::optional<asio::ip::address_v4> allow_from;
  std::shared_ptr<rt::BlockingPool> pool;  // where password checks run
  PasswordCheck check_password;            // accounts::verify_password
  ChannelHandlers channels;                // the command service; files unserved until they exist
};

// Without a screen session, viewers join one that shows nothing. `pool` is required.
std::shared_ptr<ServerShared> new_server_shared(tlsid::SharedTlsSettings tls, accounts::AccountStore accounts,
                                                const AgentOptions& options,
                                                std::shared_ptr<ScreenSessionHandle> screen,
                                                std::shared_ptr<rt::BlockingPool> pool);

}  // namespace agent
