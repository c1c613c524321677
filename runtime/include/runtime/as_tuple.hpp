#pragma once

// The completion token for an operation whose error is looked at where it happens instead of thrown:
//   auto [ec, n] = co_await socket.async_read_some(buffer, rt::AS_TUPLE);
// Cancellation arrives the same way, as operation_aborted in the tuple.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace rt {

inline constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace rt
