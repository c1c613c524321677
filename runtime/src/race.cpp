#include "runtime/race.hpp"

namespace rt {

namespace detail {

bool is_abort(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_unless_abort(const std::exception_ptr& e) {
  if (e && !is_abort(e)) std::rethrow_exception(e);
}

void throw_aborted() { throw std::system_error(asio::error::operation_aborted); }

namespace {
asio::awaitable<std::monostate> as_monostate(asio::awaitable<void> work) {
  co_await std::move(work);
  co_return std::monostate{};
}
}  // namespace

}  // namespace detail

asio::awaitable<bool> race(CancellationToken token, asio::awaitable<void> work) {
  auto r = co_await race(std::move(token), detail::as_monostate(std::move(work)));
  co_return r.has_value();
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<void> work) {
  auto r = co_await with_timeout(limit, detail::as_monostate(std::move(work)));
  co_return r.has_value();
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> never() {
  const CancellationToken nobody_cancels;
  co_await nobody_cancels.async_wait();
}

}  // namespace rt
