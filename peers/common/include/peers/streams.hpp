#pragma once

// What both peers do with their streams: frames of the viewer protocol, pinned client connections to the
// relay, and the raw byte splice of a bridge.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "peers/viewer_link.hpp"
#include "proto/frame.hpp"
#include "qx_link/link.hpp"
#include "tlsid/tls_stream.hpp"

namespace peers {

// One viewer protocol message per Control frame of at most LINK_MAX_FRAME bytes, decoded as the relay
// link's frames are; anything else is InvalidData. Reads never go past their frame.
//
// Every co_await in these files stands in a statement of its own: GCC 12 miscompiles some co_await
// expressions inside conditions and argument lists.
template <class Stream>
asio::awaitable<base::Result<ViewerMsg>> read_viewer_msg(Stream& stream) {
  auto frame = co_await proto::read_frame(stream, proto::LINK_MAX_FRAME);
  co_return qx_link::decode_link_frame<ViewerMsg>(std::move(frame), &decode_viewer_msg);
}
template <class Stream>
asio::awaitable<base::Result<RelayEvent>> read_relay_event(Stream& stream) {
  auto frame = co_await proto::read_frame(stream, proto::LINK_MAX_FRAME);
  co_return qx_link::decode_link_frame<RelayEvent>(std::move(frame), &decode_relay_event);
}
template <class Stream>
asio::awaitable<base::Result<void>> write_viewer_msg(Stream& stream, const ViewerMsg& msg) {
  const auto payload = encode_viewer_msg(msg);
  auto written = co_await proto::write_frame(stream, proto::Channel::Control, payload);
  co_return written;
}
template <class Stream>
asio::awaitable<base::Result<void>> write_relay_event(Stream& stream, const RelayEvent& event) {
  const auto payload = encode_relay_event(event);
  auto written = co_await proto::write_frame(stream, proto::Channel::Control, payload);
  co_return written;
}

// "HOST:PORT" or "[V6]:PORT" into its two parts; nullopt without a port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> split_host_port(std::string_view address);

// "HOST:PORT" for an endpoint, with brackets around an IPv6 address.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// Resolves `address`, connects, runs the TLS 1.3 handshake offering `alpn`, and keeps the stream only when
// the server's certificate has the pinned fingerprint. No deadline of its own: race it.
asio::awaitable<base::Result<tlsid::TlsStream>> connect_pinned(asio::any_io_executor executor, std::string address,
                                                               std::string fingerprint, std::string_view alpn);

// Ends the sending side of a stream: close_notify on TLS, a FIN on TCP. Errors are ignored: the other
// direction still decides when the splice ends.
asio::awaitable<void> shutdown_send(tlsid::TlsStream& stream);
asio::awaitable<void> shutdown_send(asio::ip::tcp::socket& socket);

// Closes at once, without any closing message; outstanding operations end with operation_aborted.
void close_stream(tlsid::TlsStream& stream);
void close_stream(asio::ip::tcp::socket& socket);

inline constexpr std::size_t SPLICE_BUFFER = 8192;

namespace detail {
template <class From, class To>
asio::awaitable<void> copy_one_way(From& from, To& to) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, SPLICE_BUFFER> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), token);
    if (read_error == asio::error::eof) break;
    if (!read_error) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), token);
      if (!write_error) continue;
    }
    // A failure in either direction stops the other as well.
    close_stream(from);
    close_stream(to);
    co_return;
  }
  co_await shutdown_send(to);
}
}  // namespace detail

// Copies raw bytes both ways until both sides have ended their sending (each end is passed on as the
// other stream's send shutdown), or until a read or write fails, which closes both at once. Bytes a
// stream already holds (read past a first frame) go first. Closing either stream from elsewhere ends the
// splice too. Both streams must live on the calling coroutine's strand.
template <class A, class B>
asio::awaitable<void> splice(A& a, B& b) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::copy_one_way(a, b), asio::experimental::deferred),
      asio::co_spawn(ex, detail::copy_one_way(b, a), asio::experimental::deferred));
  co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace peers
