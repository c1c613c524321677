#pragma once

// Cancellation tokens: the "stop" signal every long task races its work against.
//
// A token is a shared flag. Copies share it (a copy is a clone), any thread may cancel it, cancelling
// twice is harmless, and dropping a copy never cancels anything. A child is cancelled together with its
// parent but can be cancelled alone; it does not keep its parent alive. Waiters are always resumed
// through their executor, never from inside cancel(), so cancel() may be called while holding a lock
// that the waiters themselves take.

#include <asio/execution/executor.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "runtime/detail/park.hpp"

namespace rt {

class DropGuard;

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  // Marks the token and its whole subtree cancelled and wakes their waiters.
  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled whenever this one is; born cancelled if this one already is.
  CancellationToken child() const;

  // A guard that cancels this token when it is destroyed (an owner's "stop everything on drop").
  DropGuard drop_guard() const;

  // Completes with success once the token is cancelled. Per-operation cancellation (a lost race, an
  // aborted task) completes it at once with operation_aborted and leaves the token untouched.
  // With use_awaitable, that abort arrives as a thrown system_error, as for every Asio operation.
  // The first form completes on the handler's associated executor; `ex` is used when it has none
  // (as inside a parallel group).
  template <class CompletionToken = asio::use_awaitable_t<>>
    requires(!asio::execution::is_executor<std::decay_t<CompletionToken>>::value)
  auto async_wait(CompletionToken&& token = {}) const {
    return async_wait(asio::system_executor(), std::forward<CompletionToken>(token));
  }
  template <class Executor, class CompletionToken = asio::use_awaitable_t<>>
    requires asio::execution::is_executor<Executor>::value
  auto async_wait(const Executor& ex, CompletionToken&& token = {}) const {
    return detail::async_park(std::forward<CompletionToken>(token), state_, &State::waits, ex, &State::is_set);
  }

  // True when both are clones of one token.
  bool operator==(const CancellationToken&) const = default;

 private:
  struct State : detail::Parking {
    std::atomic<bool> cancelled{false};
    detail::WaitSet waits;
    std::vector<std::weak_ptr<State>> children;
    static bool is_set(State& s) { return s.cancelled.load(); }
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void cancel_tree(std::shared_ptr<State> root);

  std::shared_ptr<State> state_;
};

// Cancels its token on destruction, unless disarmed. Movable, so an owner can carry it.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)), armed_(true) {}
  DropGuard(DropGuard&& other) noexcept : token_(other.token_), armed_(std::exchange(other.armed_, false)) {}
  DropGuard& operator=(DropGuard&& other) noexcept;
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard();

  const CancellationToken& token() const { return token_; }
  // Gives the token back without cancelling it.
  CancellationToken disarm();

 private:
  CancellationToken token_;
  bool armed_;
};

}  // namespace rt
