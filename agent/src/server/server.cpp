#include "agent/server.hpp"

#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/network_interface.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "runtime/strand.hpp"
#include "runtime/task_scope.hpp"
#include "server/connections.hpp"
#include "server/handshake.hpp"
#include "server/session.hpp"
#include "server/tcp_posix.hpp"

namespace agent {

namespace {

using asio::ip::tcp;

struct Accepted {
  tcp::socket socket;
  tcp::endpoint peer;
};

asio::awaitable<base::Result<Accepted>> accept_one(tcp::acceptor& listener, asio::any_io_executor strand) {
  tcp::endpoint peer;
  auto [ec, socket] = co_await listener.async_accept(strand, peer, rt::AS_TUPLE);
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  co_return Accepted{std::move(socket), peer};
}

struct Authenticated {
  tlsid::TlsStream stream;
  std::string user;
};

asio::awaitable<Checked<Authenticated>> tls_and_handshake(tcp::socket socket,
                                                          std::shared_ptr<const ServerShared> shared) {
  auto stream = co_await accept_tls(std::move(socket), shared->tls);
  if (!stream) co_return std::unexpected(DisconnectReason(reason::Io{std::move(stream.error())}));
  auto user = co_await handshake_and_auth(*stream, *shared);
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return Authenticated{std::move(*stream), std::move(*user)};
}

// TLS and the handshake under the one authentication deadline.
asio::awaitable<Checked<Authenticated>> authenticate(tcp::socket socket, std::shared_ptr<const ServerShared> shared) {
  const auto limit = shared->options.auth_timeout;
  auto done = co_await rt::with_timeout(limit, tls_and_handshake(std::move(socket), std::move(shared)));
  if (!done) co_return std::unexpected(DisconnectReason(reason::AuthTimeout{}));
  co_return std::move(*done);
}

asio::awaitable<ConnectionOutcome> connection_branch(tcp::socket socket, std::string peer,
                                                     rt::CancellationToken shutdown,
                                                     std::shared_ptr<const ServerShared> shared) {
  detail::set_connection_options(socket);
  auto permit = shared->preauth_permits.try_acquire();
  if (!permit) {
    // Refused before any TLS work, so stalled peers cost nothing beyond their sockets.
    base::log::debug(LOG_TARGET, "{}: 인증 전 연결이 {}개라 닫음", peer, MAX_PREAUTH_CONNECTIONS);
    co_return outcome::EndedBeforeAuth{reason::PeerClosed{}};
  }
  auto authed = co_await rt::race(shutdown, authenticate(std::move(socket), shared));
  permit.reset();
  if (!authed) co_return outcome::EndedBeforeAuth{reason::Shutdown{}};
  if (!*authed) co_return outcome::EndedBeforeAuth{std::move(authed->error())};

  auto& [stream, user] = **authed;
  base::log::info(LOG_TARGET, "{}: 인증 성공 — {}", peer, base::quoted_for_log(user));
  SessionSettings settings{shared->options.ping_interval, shared->options.pong_timeout, shared->screen,
                           shared->channels};
  const auto ended = co_await run_session(std::move(stream), std::move(settings), user, shutdown);
  const auto line = session_end_line(ended, peer, user);
  base::log::write(line.level, LOG_TARGET, line.text);
  co_return outcome::EndedAfterAuth{};
}

asio::awaitable<void> grace_branch(rt::CancellationToken shutdown, Duration grace) {
  co_await shutdown.async_wait();
  co_await rt::sleep(grace);
}

}  // namespace

asio::awaitable<tlsid::IdResult<void>> agent_accept_loop(AgentServerArgs args) {
  AgentOptions defaults;
  co_return co_await agent_accept_loop(std::move(args), std::move(defaults));
}

asio::awaitable<tlsid::IdResult<void>> agent_accept_loop(AgentServerArgs args, AgentOptions options) {
  options.name = args.name;
  auto tls = tlsid::server_config(args.identity);
  if (!tls) {
    // The host only sees refused bridges, so this line is the one trace of why.
    base::log::error(LOG_TARGET, "TLS 설정을 만들 수 없어 에이전트 서버를 열지 않음 — {}", tls.error().text());
    co_return std::unexpected(tls.error());
  }
  auto shared = new_server_shared(std::move(*tls), std::move(args.accounts), std::move(options), std::move(args.screen),
                                  std::move(args.pool));
  co_await serve_connections(std::move(args.listener), std::move(shared), std::move(args.shutdown));
  co_return tlsid::IdResult<void>{};
}

asio::awaitable<void> serve_connections(tcp::acceptor listener, std::shared_ptr<const ServerShared> shared,
                                        rt::CancellationToken shutdown) {
  // Never cancelled: after shutdown each connection ends by itself within the grace, with its closing lines.
  rt::TaskScope connections;
  const auto base_executor = listener.get_executor();
  while (!shutdown.is_cancelled()) {
    // Each connection's coroutines share one strand: the TLS stream allows no other use.
    const asio::any_io_executor strand = rt::make_continuing_strand(base_executor);
    auto accepted = co_await rt::race(shutdown, accept_one(listener, strand));
    if (!accepted) break;
    if (!*accepted) {
      base::log::warn(LOG_TARGET, "accept 실패: {}", accepted->error().text);
      const bool paused = co_await rt::race(shutdown, rt::sleep(shared->options.accept_error_pause));
      if (!paused) break;
      continue;
    }
    auto& [socket, peer] = **accepted;
    const auto label = peer_label(peer);
    const auto& allow_from = shared->options.allow_from;
    if (allow_from && !(peer.address().is_v4() && peer.address().to_v4() == *allow_from)) {
      base::log::warn(LOG_TARGET, "{}: allow_from 이 아닌 주소라 닫음", label);
      continue;
    }
    base::log::debug(LOG_TARGET, "{}: 접속", label);
    (void)connections.spawn(strand, agent_connection_task(std::move(socket), peer, shutdown, shared));  // never refused
  }
  std::error_code ignored;
  listener.close(ignored);
  co_await connections.join();
}

asio::awaitable<void> agent_connection_task(tcp::socket socket, tcp::endpoint peer, rt::CancellationToken shutdown,
                                            std::shared_ptr<const ServerShared> shared) {
  const auto label = peer_label(peer);
  const auto grace = shared->options.shutdown_grace;
  const auto outcome = co_await run_connection(std::move(socket), label, std::move(shutdown), std::move(shared));
  for (const auto& line : closing_lines(outcome, label, grace)) base::log::write(line.level, LOG_TARGET, line.text);
}

asio::awaitable<ConnectionOutcome> run_connection(tcp::socket socket, std::string peer, rt::CancellationToken shutdown,
                                                  std::shared_ptr<const ServerShared> shared) {
  const auto grace = shared->options.shutdown_grace;
  auto raced = co_await rt::race(grace_branch(shutdown, grace),
                                 connection_branch(std::move(socket), std::move(peer), shutdown, std::move(shared)));
  if (raced.second) co_return std::move(*raced.second);
  co_return outcome::Abandoned{};
}

std::string peer_label(const tcp::endpoint& peer) {
  const auto addr = peer.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), peer.port());
  return fmt::format("{}:{}", addr.to_string(), peer.port());
}

std::string machine_label(const EnvReader& env, const HostNameReader& host_name) {
  const auto usable = [](const std::optional<std::string>& v) { return v && !v->empty() && base::is_valid_utf8(*v); };
  if (auto v = env("COMPUTERNAME"); usable(v)) return *v;
  if (auto h = host_name(); usable(h)) return *h;
  return std::string(DEFAULT_MACHINE_LABEL);
}

std::string machine_label() {
  return machine_label(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      &platform::host_name);
}

}  // namespace agent
