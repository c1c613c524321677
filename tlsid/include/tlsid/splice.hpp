#pragma once

// The splice: two streams, each a TlsStream or a TCP socket, joined both ways.
//
// Each direction copies from one stream to the other until its source ends. A clean end — the end of the
// stream, or a TLS peer that cut the connection without close_notify (reported as truncated), which counts
// as its end too — is passed on as the other stream's send shutdown (close_notify on TLS, a FIN on TCP),
// and the other direction goes on. A failed read, write or shutdown closes both streams, which ends the
// other direction's pending operation as well; so does closing either stream from elsewhere. Bytes a
// stream already holds (read past a first frame) go first. The splice returns once both directions have
// ended; neither way is an error. Cancelling it closes both streams. An exception out of a direction
// (operation_aborted included) closes both as well and is rethrown once both directions have ended. Both
// streams must live on the calling coroutine's strand.
//
// splice() copies raw bytes; splice_with() runs the same two directions with a copy of the caller's, for
// a carry that checks what it passes on.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "tlsid/tls_stream.hpp"

namespace tlsid {

inline constexpr std::size_t SPLICE_BUFFER = 8192;  // per direction

// How one direction ended: its source ended cleanly (passed on), or it broke (both streams are closed).
enum class DirectionEnd { Ended, Broken };

namespace detail {

// The end of the stream, with or without TLS's close_notify.
bool ended_cleanly(const std::error_code& ec);

void close_now(TlsStream& stream);
void close_now(asio::ip::tcp::socket& socket);

asio::awaitable<std::error_code> shutdown_sending(TlsStream& stream);
asio::awaitable<std::error_code> shutdown_sending(asio::ip::tcp::socket& socket);

template <class From, class To>
asio::awaitable<DirectionEnd> copy_bytes(From& from, To& to) {
  std::array<std::uint8_t, SPLICE_BUFFER> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), rt::AS_TUPLE);
    if (read_error) co_return ended_cleanly(read_error) ? DirectionEnd::Ended : DirectionEnd::Broken;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), rt::AS_TUPLE);
    if (write_error) co_return DirectionEnd::Broken;
  }
}

struct CopyBytes {
  template <class From, class To>
  asio::awaitable<DirectionEnd> operator()(From& from, To& to) const {
    return copy_bytes(from, to);
  }
};

// Closes both streams when it goes, unless the direction ended and passed its end on.
template <class From, class To>
struct CloseBoth {
  From& from;
  To& to;
  bool armed = true;
  ~CloseBoth() {
    if (!armed) return;
    close_now(from);
    close_now(to);
  }
};

template <class From, class To>
asio::awaitable<void> run_direction(asio::awaitable<DirectionEnd> copy, From& from, To& to) {
  CloseBoth<From, To> close_both{from, to};
  const auto end = co_await std::move(copy);
  if (end != DirectionEnd::Ended) co_return;
  const auto shut = co_await shutdown_sending(to);
  if (!shut) close_both.armed = false;
}

}  // namespace detail

// `copy(from, to)` makes one direction: an awaitable<DirectionEnd> that moves what `from` sends to `to`.
template <class A, class B, class Copy>
asio::awaitable<void> splice_with(A& a, B& b, Copy copy) {
  auto forth = detail::run_direction(copy(a, b), a, b);
  auto back = detail::run_direction(copy(b, a), b, a);
  co_await rt::all_of(std::move(forth), std::move(back));
}

template <class A, class B>
asio::awaitable<void> splice(A& a, B& b) {
  return splice_with(a, b, detail::CopyBytes{});
}

}  // namespace tlsid
