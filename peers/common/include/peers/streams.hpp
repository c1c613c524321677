#pragma once

// What both peers do with their streams: frames of the viewer protocol, pinned client connections to the
// relay, and the raw byte splice of a bridge (tlsid::splice).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "peers/viewer_link.hpp"
#include "proto/frame.hpp"
#include "qx_link/link.hpp"
#include "tlsid/splice.hpp"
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

// Ends the sending side of a stream: close_notify on TLS, a FIN on TCP. Errors are ignored: what the peer
// does next tells.
asio::awaitable<void> shutdown_send(tlsid::TlsStream& stream);
asio::awaitable<void> shutdown_send(asio::ip::tcp::socket& socket);

using tlsid::splice;

}  // namespace peers
