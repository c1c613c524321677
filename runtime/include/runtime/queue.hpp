#pragma once

// A thread-safe multi-producer queue, bounded or unbounded, for one receiver.
//
// Unlike Asio's channels: closing delivers the end only after every queued item; a receiver that goes
// away frees the queued items and makes later pushes fail (their items are discarded); and a receiver
// can wait until something is there without taking it, which is what makes a race of two queues lose
// nothing (see select_fair).
//
//   auto [outbox, outbox_rx] = rt::AsyncQueue<HostMsg>::make();        // unbounded
//   auto [inbox, inbox_rx] = rt::AsyncQueue<RelayMsg>::make(16);       // bounded
//
// Senders are copyable and may be used from any thread. When the last sender is destroyed the queue
// closes as if close() had been called. Destroying the receiver is the receiver's drop.

#include <asio/execution/executor.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/detail/fair_group.hpp"
#include "runtime/detail/park.hpp"

namespace rt {

// What try_push did; on Full and Closed the item is dropped (a drop-on-full queue wants exactly that).
enum class [[nodiscard]] PushResult {
  Pushed,
  Full,    // a bounded queue at capacity
  Closed,  // closed, or the receiver is gone
};

template <class T>
class AsyncQueue {
  struct Core;

 public:
  static constexpr std::size_t unbounded = SIZE_MAX;

  class Sender;
  class Receiver;
  struct Ends;

  // `capacity` of at least 1; a bounded queue refuses (try_push) or holds back (async_push) items
  // beyond it.
  static Ends make(std::size_t capacity = unbounded);

  class Sender {
   public:
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Sender() { detach(); }

    PushResult try_push(T item) const { return core_ ? core_->push(item) : PushResult::Closed; }
    // As try_push, but the item is taken only when it is queued, so that on Full the caller still has it
    // to wait with.
    PushResult try_push_keeping(T& item) const { return core_ ? core_->push(item) : PushResult::Closed; }

    // Waits for room. True when queued; false when the queue is closed or the receiver is gone, then
    // or while waiting. Cancelling the wait drops the item and leaves the queue unchanged.
    asio::awaitable<bool> async_push(T item) const { return push_when_room(core_, std::move(item)); }

    // A plain thread's hand-off into a bounded queue: blocks until there is room or `deadline` has passed
    // (Full then). As try_push_keeping, the item is taken only when it is queued. Never from a runtime
    // worker, which would stop the very work that makes room; a coroutine uses async_push.
    PushResult push_until(T& item, std::chrono::steady_clock::time_point deadline) const {
      return core_ ? core_->push_until(item, deadline) : PushResult::Closed;
    }

    // Ends the queue for the receiver after the items already queued. Later pushes fail.
    void close() const {
      if (core_) core_->close();
    }
    // True once pushes can no longer succeed.
    bool is_closed() const { return !core_ || core_->refuses_pushes(); }

   private:
    friend class AsyncQueue;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void attach() {
      if (core_) core_->add_sender();
    }
    void detach() {
      if (core_) core_->remove_sender();
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    using value_type = T;

    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next item if one is queued.
    std::optional<T> try_pop() { return core_ ? core_->pop() : std::nullopt; }
    // True when the queue is closed and every item has been taken.
    bool is_ended() const { return !core_ || core_->ended(); }
    std::size_t size() const { return core_ ? core_->size() : 0; }

    // The next item, or nullopt at the end. Cancellation never takes an item.
    asio::awaitable<std::optional<T>> async_pop() { return pop_when_ready(core_); }

    // Completes with success when an item is queued or the queue has ended, taking nothing.
    // Cancellation completes it with operation_aborted. The second form names the executor to
    // complete on when the handler has none (as inside a parallel group).
    template <class CompletionToken = asio::use_awaitable_t<>>
      requires(!asio::execution::is_executor<std::decay_t<CompletionToken>>::value)
    auto async_wait_nonempty(CompletionToken&& token = {}) {
      return async_wait_nonempty(asio::system_executor(), std::forward<CompletionToken>(token));
    }
    template <class Executor, class CompletionToken = asio::use_awaitable_t<>>
      requires asio::execution::is_executor<Executor>::value
    auto async_wait_nonempty(const Executor& ex, CompletionToken&& token = {}) {
      return detail::async_park(std::forward<CompletionToken>(token), core_, &Core::readers, ex,
                                &Core::has_item_or_end);
    }

    // The receiver's drop: frees the queued items; later pushes fail and discard their items.
    void drop() {
      if (core_) {
        core_->drop_receiver();
        core_.reset();
      }
    }

   private:
    friend class AsyncQueue;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };

 private:
  struct Core : detail::Parking {
    explicit Core(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    // All fields are guarded by `mutex`.
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool closed = false;
    bool receiver_gone = false;
    detail::WaitSet readers;          // waiting for an item or the end
    detail::WaitSet writers;          // waiting for room
    std::condition_variable room;     // plain threads in push_until
    std::size_t blocked_pushers = 0;  // how many wait on `room`

    // Readiness checks for parked waits, called under `mutex`.
    static bool has_item_or_end(Core& c) { return !c.items.empty() || c.closed; }
    static bool has_room_or_end(Core& c) { return c.items.size() < c.capacity || c.closed || c.receiver_gone; }

    // Takes `item` only when it is queued.
    PushResult push(T& item) {
      std::lock_guard lock(mutex);
      return push_locked(item);
    }

    PushResult push_until(T& item, std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(mutex);
      ++blocked_pushers;
      room.wait_until(lock, deadline, [this] { return has_room_or_end(*this); });
      --blocked_pushers;
      return push_locked(item);
    }

    // Called under `mutex`.
    PushResult push_locked(T& item) {
      if (closed || receiver_gone) return PushResult::Closed;
      if (items.size() >= capacity) return PushResult::Full;
      items.push_back(std::move(item));
      readers.wake_all();
      return PushResult::Pushed;
    }

    std::optional<T> pop() {
      std::lock_guard lock(mutex);
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::in_place, std::move(items.front()));
      items.pop_front();
      wake_writers();
      return item;
    }

    void close() {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      readers.wake_all();
      wake_writers();
    }

    void drop_receiver() {
      std::deque<T> freed;  // destroyed outside the lock
      std::lock_guard lock(mutex);
      receiver_gone = true;
      freed.swap(items);
      wake_writers();
    }

    // Under `mutex`.
    void wake_writers() {
      writers.wake_all();
      if (blocked_pushers > 0) room.notify_all();
    }

    void add_sender() {
      std::lock_guard lock(mutex);
      ++senders;
    }
    void remove_sender() {
      bool last;
      {
        std::lock_guard lock(mutex);
        last = --senders == 0;
      }
      if (last) close();
    }

    bool refuses_pushes() {
      std::lock_guard lock(mutex);
      return closed || receiver_gone;
    }
    bool ended() {
      std::lock_guard lock(mutex);
      return closed && items.empty();
    }
    std::size_t size() {
      std::lock_guard lock(mutex);
      return items.size();
    }
  };

  // Free-standing coroutines with by-value parameters, so that nothing they use can dangle.
  static asio::awaitable<bool> push_when_room(std::shared_ptr<Core> core, T item) {
    if (!core) co_return false;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      switch (core->push(item)) {
        case PushResult::Pushed: co_return true;
        case PushResult::Closed: co_return false;
        case PushResult::Full: break;
      }
      co_await detail::async_park(asio::use_awaitable, core, &Core::writers, ex, &Core::has_room_or_end);
    }
  }

  static asio::awaitable<std::optional<T>> pop_when_ready(std::shared_ptr<Core> core) {
    if (!core) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      if (auto item = core->pop()) co_return std::move(item);
      if (core->ended()) co_return std::nullopt;
      co_await detail::async_park(asio::use_awaitable, core, &Core::readers, ex, &Core::has_item_or_end);
    }
  }
};

template <class T>
typename AsyncQueue<T>::Ends AsyncQueue<T>::make(std::size_t capacity) {
  auto core = std::make_shared<Core>(capacity);
  return Ends{Sender(core), Receiver(core)};
}

namespace detail {
// The item of the `at`-th receiver, or its end, into `out`; nothing when it has neither.
template <class Out, std::size_t... I, class... Receivers>
void take_at(std::size_t at, std::optional<Out>& out, std::index_sequence<I...>, Receivers&... receivers) {
  const auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>, auto& rx) {
    if (K != at) return;
    if (auto item = rx.try_pop()) {
      out.emplace(std::in_place_index<K>, std::move(item));
    } else if (rx.is_ended()) {
      out.emplace(std::in_place_index<K>, std::nullopt);
    }
  };
  (take(std::integral_constant<std::size_t, I>{}, receivers), ...);
}
}  // namespace detail

// One turn of a fair choice between queues: the next item of whichever has one, polling them all from a
// fresh random start on every wake-up, so that none starves the others. Index i of the result is the i-th
// receiver; an empty optional means that queue has ended. Waiting takes nothing, so when the select is
// cancelled no item is lost. The receivers must outlive the await.
template <class... Receivers>
  requires(sizeof...(Receivers) >= 2)
asio::awaitable<std::variant<std::optional<typename Receivers::value_type>...>> select_fair(Receivers&... receivers) {
  using Out = std::variant<std::optional<typename Receivers::value_type>...>;
  constexpr std::size_t N = sizeof...(Receivers);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto start = static_cast<std::size_t>(base::random_u64() % N);
    std::optional<Out> out;
    for (std::size_t turn = 0; turn < N && !out; ++turn) {
      detail::take_at<Out>((start + turn) % N, out, std::index_sequence_for<Receivers...>{}, receivers...);
    }
    if (out) co_return std::move(*out);
    namespace exp = asio::experimental;
    auto r = co_await exp::make_parallel_group(receivers.async_wait_nonempty(ex, detail::as_group_op)...)
                 .async_wait(exp::wait_for_one(), asio::use_awaitable);
    // The winning wait is aborted only when the select itself was cancelled.
    if (detail::winner_aborted(r, std::get<0>(r)[0], std::index_sequence_for<Receivers...>{})) detail::throw_aborted();
  }
}

}  // namespace rt
