#pragma once

// The agent server: the TLS server through which every viewer reaches the PC, on a loopback listener
// that the host's bridge connects to.
//
// A connection passes through admission (one of 64 pre-authentication permits, taken without waiting),
// authentication (TLS, Hello and Auth under one deadline) and the session. Each phase watches the
// shutdown token; once it fires a connection has the shutdown grace to end before it is abandoned.
// Log target "pelloquarden_agent::server"; every line about a connection starts with its peer label.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/store.hpp"
#include "agent/options.hpp"
#include "agent/screen_link.hpp"
#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "tlsid/identity.hpp"

namespace agent {

inline constexpr std::string_view LOG_TARGET = "pelloquarden_agent::server";
inline constexpr std::string_view DEFAULT_MACHINE_LABEL = "pelloquarden";

// What the host moves into the server task.
struct AgentServerArgs {
  asio::ip::tcp::acceptor listener;  // bound to 127.0.0.1:0
  accounts::AccountStore accounts;
  tlsid::TlsIdentity identity;
  std::string name;  // machine_label()
  std::shared_ptr<ScreenSessionHandle> screen;
  rt::CancellationToken shutdown;
  std::shared_ptr<rt::BlockingPool> pool;  // the runtime's blocking pool, for the password checks
};

// The server task. Ends once the shutdown token has fired and every connection has ended; fails at
// once, with an error line, when the identity gives no TLS configuration.
asio::awaitable<tlsid::IdResult<void>> agent_accept_loop(AgentServerArgs args);
// The same with other settings (shorter durations in tests). `options.name` is taken from the args.
asio::awaitable<tlsid::IdResult<void>> agent_accept_loop(AgentServerArgs args, AgentOptions options);

// The agent's name: COMPUTERNAME when it is set, valid UTF-8 and not empty; else the host name; else
// DEFAULT_MACHINE_LABEL.
[[nodiscard]] std::string machine_label();
// The same with the environment and the host name given; the host's system information names the PC by it.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
using HostNameReader = std::function<std::optional<std::string>()>;
[[nodiscard]] std::string machine_label(const EnvReader& env, const HostNameReader& host_name);

}  // namespace agent
