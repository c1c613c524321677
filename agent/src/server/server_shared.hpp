#pragma once

// The state every connection of one agent server shares.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/store.hpp"
#include "agent/options.hpp"
#include "agent/screen_link.hpp"
#include "channels.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"
#include "tlsid/tls_config.hpp"

namespace agent {

inline constexpr std::size_t MAX_PREAUTH_CONNECTIONS = 64;
inline constexpr std::size_t MAX_CONCURRENT_VERIFIES = 4;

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
  AgentOptions options;  // the name sent in Welcome, the durations, allow_from
  tlsid::SharedTlsSettings tls;
  std::shared_ptr<SharedAccounts> accounts;
  rt::Semaphore verify_permits{MAX_CONCURRENT_VERIFIES};   // password checks at once, all connections
  rt::Semaphore preauth_permits{MAX_PREAUTH_CONNECTIONS};  // connections not yet authenticated
  std::shared_ptr<ScreenSessionHandle> screen;
  std::shared_ptr<rt::BlockingPool> pool;  // where password checks run
  PasswordCheck check_password;            // accounts::verify_password
  ChannelHandlers channels;                // the command and file services
};

// Without a screen session, viewers join one that shows nothing. `pool` is required.
[[nodiscard]] std::shared_ptr<ServerShared> new_server_shared(tlsid::SharedTlsSettings tls,
                                                              accounts::AccountStore accounts, AgentOptions options,
                                                              std::shared_ptr<ScreenSessionHandle> screen,
                                                              std::shared_ptr<rt::BlockingPool> pool);

}  // namespace agent
