#include "peers/streams.hpp"

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/as_tuple.hpp"
#include "tlsid/tls_config.hpp"

namespace peers {

std::optional<HostPort> split_host_port(std::string_view address) {
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    rest.remove_prefix(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    rest = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 address needs brackets
  }
  if (host.empty() || rest.empty() || rest.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

asio::awaitable<base::Result<tlsid::TlsStream>> connect_pinned(asio::any_io_executor executor, std::string address,
                                                               std::string fingerprint, std::string_view alpn) {
  const auto parts = split_host_port(address);
  if (!parts) co_return base::io_fail(base::IoKind::InvalidInput, "not a HOST:PORT address: " + address);

  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::error_code ec;
  const auto literal = asio::ip::make_address(parts->host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, parts->port);
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_error, results] =
        co_await resolver.async_resolve(parts->host, std::to_string(parts->port), rt::AS_TUPLE);
    if (resolve_error) co_return std::unexpected(base::io_error_from(resolve_error));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::optional<base::IoError> last;
  for (const auto& endpoint : endpoints) {
    // Arguments go in as named values: GCC 12 destroys aggregate temporaries inside co_await twice.
    auto settings = tlsid::client_config_with_alpn(alpn);
    auto server_name = tlsid::server_name_for(address);
    auto stream = co_await tlsid::connect_tls_client(executor, endpoint, std::move(settings), std::move(server_name));
    if (!stream) {
      last = stream.error();
      continue;
    }
    if (!tlsid::pin_matches(stream->peer_cert_der(), fingerprint)) {
      stream->close();
      co_return base::io_fail(base::IoKind::InvalidData, "the relay's certificate does not match the fingerprint");
    }
    co_return std::move(*stream);
  }
  co_return std::unexpected(last.value_or(base::IoError{base::IoKind::NotFound, "no address for " + address}));
}

asio::awaitable<void> shutdown_send(tlsid::TlsStream& stream) { co_await stream.async_shutdown_send(rt::AS_TUPLE); }

asio::awaitable<void> shutdown_send(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return;
}

}  // namespace peers
