#include "tlsid/splice.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "runtime/as_tuple.hpp"

namespace tlsid::detail {

bool ended_cleanly(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

void close_now(TlsStream& stream) { stream.close(); }

void close_now(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<std::error_code> shutdown_sending(TlsStream& stream) {
  auto [ec] = co_await stream.async_shutdown_send(rt::AS_TUPLE);
  co_return ec;
}

asio::awaitable<std::error_code> shutdown_sending(asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

}  // namespace tlsid::detail
