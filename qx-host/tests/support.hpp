#pragma once

// What the host's relay tests share: shortened timings, a relay network setting on a test runtime, and
// running a coroutine on a runtime's strand from the test thread.

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <optional>

#include "peers/relay.hpp"
#include "relay_connection.hpp"
#include "runtime/detail/value_of.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "scripted_relay.hpp"

namespace qx_host::test {

// Long enough for a loaded machine to do what must succeed, short enough to wait out what must not.
inline RelayTimings fast_timings() {
  RelayTimings t;
  t.connect = 1s;
  t.write = 1s;
  t.read = 1s;
  t.register_reply = 1s;
  t.retry_short = 30ms;
  t.retry_long = 1s;
  return t;
}

inline RelayNet fast_net(rt::Runtime& runtime, Resolver resolve = system_resolve) {
  RelayNet net;
  net.timings = fast_timings();
  net.resolve = std::move(resolve);
  net.pool = runtime.handle().pool;
  return net;
}

// Runs `task` on `strand` of `runtime` and waits for it on the test thread. A stream belongs to the strand
// it was made on, so every step on one connection takes the same strand.
template <class T>
T on_strand(rt::Runtime& runtime, const asio::any_io_executor& strand, asio::awaitable<T> task) {
  auto result = runtime.block_on(asio::co_spawn(strand, rt::detail::boxed(std::move(task)), asio::use_awaitable));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The same on a fresh strand, for a task that owns its connections from start to end.
template <class T>
T on_strand(rt::Runtime& runtime, asio::awaitable<T> task) {
  return on_strand(runtime, asio::make_strand(runtime.executor()), std::move(task));
}

// The next inbox item, nullopt at its end; fails the test when nothing comes within `wait`.
inline asio::awaitable<std::optional<proto::RelayMsg>> pop_within(RelayInbox::Receiver& rx, milliseconds wait) {
  auto pop = rx.async_pop();
  auto got = co_await rt::with_timeout(wait, std::move(pop));
  if (!got) {
    ADD_FAILURE() << "nothing in the inbox";
    co_return std::nullopt;
  }
  co_return std::move(*got);
}

}  // namespace qx_host::test

namespace qx_host::test {

// Starts `task` on a fresh strand of `runtime`; the test thread plays the relay meanwhile.
template <class T>
std::future<std::optional<rt::detail::ValueOf<T>>> start_on(rt::Runtime& runtime, asio::awaitable<T> task) {
  auto strand = asio::make_strand(runtime.executor());
  return asio::co_spawn(strand, rt::detail::boxed(std::move(task)), asio::use_future);
}

}  // namespace qx_host::test

namespace qx_host::test {

// The stand-in relay, pinging too rarely to get in a test's way; ends the test when it cannot start.
inline std::unique_ptr<peers::Relay> stand_in_relay() {
  peers::RelayOptions options;
  options.timings.ping_interval = 60s;
  options.timings.first_frame = 2s;
  auto relay = peers::Relay::start(std::move(options));
  if (!relay) {
    ADD_FAILURE() << "the stand-in relay did not start: " << relay.error().text;
    std::abort();
  }
  return std::move(*relay);
}

}  // namespace qx_host::test
