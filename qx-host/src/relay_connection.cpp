#include "relay_connection.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <utility>

#include "qx_link/link.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "texts.hpp"
#include "tlsid/tls_config.hpp"

namespace qx_host {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

asio::awaitable<base::Result<Endpoints>> resolve_server(std::string server, RelayNet net) {
  if (auto literal = literal_endpoint(server)) co_return Endpoints{*literal};
  auto parts = split_server(server);
  if (!parts) co_return base::io_fail(base::IoKind::InvalidInput, "invalid socket address");
  if (!net.pool) co_return base::io_fail(base::IoKind::Unsupported, "no blocking pool for the lookup");
  auto lookup = [resolve = std::move(net.resolve), host = std::move(parts->host), port = parts->port] {
    return resolve(host, port);
  };
  auto found = co_await rt::run_blocking(*net.pool, std::move(lookup));
  co_return found;
}

}  // namespace

base::Result<Endpoints> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return base::io_fail(base::IoKind::Other, ::gai_strerror(rc));
  Endpoints found;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    endpoint.resize(a->ai_addrlen);
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    found.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return found;
}

std::optional<asio::ip::tcp::endpoint> literal_endpoint(std::string_view server) {
  std::string_view host;
  std::string_view port;
  if (server.starts_with('[')) {
    const std::size_t close = server.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = server.substr(1, close - 1);
    port = server.substr(close + 2);
    asio::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    const auto p = parse_port(port);
    if (ec || !p) return std::nullopt;
    return asio::ip::tcp::endpoint(v6, *p);
  }
  const std::size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  asio::error_code ec;
  const auto v4 = asio::ip::make_address_v4(std::string(server.substr(0, colon)), ec);
  const auto p = parse_port(server.substr(colon + 1));
  if (ec || !p) return std::nullopt;
  return asio::ip::tcp::endpoint(v4, *p);
}

std::optional<HostPort> split_server(std::string_view server) {
  const std::size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(server.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(server.substr(0, colon)), *port};
}

asio::awaitable<RelayConnectResult> connect_relay(Config config, RelayNet net) {
  auto ex = co_await asio::this_coro::executor;
  auto resolved = co_await resolve_server(config.server, std::move(net));
  // The cause is not shown: every way of not reaching the relay reads the same to the user.
  if (!resolved) co_return fail(texts::RELAY_UNREACHABLE);

  std::optional<asio::ip::tcp::socket> connected;
  for (const auto& endpoint : *resolved) {
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, rt::AS_TUPLE);
    if (!ec) {
      connected.emplace(std::move(socket));
      break;
    }
  }
  if (!connected) co_return fail(texts::RELAY_UNREACHABLE);

  asio::error_code ignored;
  connected->set_option(asio::ip::tcp::no_delay(true), ignored);

  RelayStream stream(std::move(*connected), tlsid::client_config_with_alpn(RELAY_ALPN),
                     tlsid::server_name_for(config.server));
  auto [handshake_error] = co_await stream.async_handshake(rt::AS_TUPLE);
  if (handshake_error) {
    stream.close();
    co_return fail(texts::RELAY_TLS_FAILED);
  }
  co_return stream;
}

asio::awaitable<RelayConnectResult> connect_relay_timeout(Config config, RelayNet net) {
  const milliseconds limit = net.timings.connect;
  const std::string fingerprint = config.fingerprint;
  auto attempt = connect_relay(std::move(config), std::move(net));
  auto done = co_await rt::with_timeout(limit, std::move(attempt));
  if (!done) co_return fail(texts::RELAY_CONNECT_TIMED_OUT);
  if (!*done) co_return std::unexpected(std::move(done->error()));
  RelayStream stream = std::move(**done);
  if (!tlsid::pin_matches(stream.peer_cert_der(), fingerprint)) {
    stream.close();  // no close_notify either: nothing at all goes to a relay we do not trust
    co_return fail(texts::RELAY_PIN_FAILED);
  }
  co_return stream;
}

asio::awaitable<bool> send_host_msg(RelayStream& writer, const proto::HostMsg& msg, milliseconds limit) {
  auto write = qx_link::write_link_frame(writer, msg);
  auto written = co_await rt::with_timeout(limit, std::move(write));
  co_return written.has_value() && written->has_value();
}

asio::awaitable<void> host_link_reader_task(std::shared_ptr<RelayStream> read_half, RelayInbox::Sender inbox,
                                            milliseconds read_limit) {
  for (;;) {
    auto read = qx_link::read_relay_msg(*read_half);
    auto msg = co_await rt::with_timeout(read_limit, std::move(read));
    if (!msg || !msg->has_value()) break;
    auto item = std::move(**msg);
    const bool queued = co_await inbox.async_push(std::move(item));
    if (!queued) break;
  }
  // The session takes what is queued, then sees the end.
  inbox.close();
}

}  // namespace qx_host
