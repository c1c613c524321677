#pragma once

// The one waiting mechanism under tokens, queues, semaphores and blocking jobs.
//
// A wait that cannot complete at once is parked on a steady_timer that never expires, created on the
// waiter's executor. The timer is only a parking place: Asio owns the pending wait, counts it as work
// of its context, completes it through the scheduler (never inline), and destroys it together with the
// context, so a wait that never completes does not leak its coroutine. Waking = cancelling the timer.
// The object that was waited on keeps only weak references to the timers, so it may outlive the context.

#include <asio/any_io_executor.hpp>
#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace rt::detail {

class WaitSet;

// One parked wait. `parked` and `result` are guarded by the owner's mutex.
struct ParkedWait {
  std::weak_ptr<asio::steady_timer> timer;
  WaitSet* set = nullptr;
  bool parked = false;
  std::error_code result;
};

// The parked waits of one object, in arrival order. Every member is called with that object's mutex
// held. Waking happens inside that same critical section: the completion handler takes the mutex
// first, so the waker is done with the timer before the wait can complete, and the last reference to
// the timer is always dropped by the completion, on the waiter's own context.
class WaitSet {
 public:
  void add(std::shared_ptr<ParkedWait> wait);
  // Takes `wait` out and ends it with `result`; false when a wake or a cancellation came first.
  bool end(ParkedWait& wait, std::error_code result);
  // Wakes the oldest wait; false when none is parked.
  bool wake_first();
  void wake_all();
  bool empty() const { return waits_.empty(); }

 private:
  std::vector<std::shared_ptr<ParkedWait>> waits_;
};

// Base of every object with parked waits; the mutex guards its state and all of its wait sets.
struct Parking {
  std::mutex mutex;
};

// Installed in the waiter's cancellation slot. It holds only weak references, because the slot may
// be emitted long after the wait has completed.
class ParkCanceller {
 public:
  ParkCanceller(std::weak_ptr<Parking> owner, std::weak_ptr<ParkedWait> wait)
      : owner_(std::move(owner)), wait_(std::move(wait)) {}

  void operator()(asio::cancellation_type_t type);

 private:
  std::weak_ptr<Parking> owner_;
  std::weak_ptr<ParkedWait> wait_;
};

// Completion of the parking timer: reports how the wait left its set and calls the waiter.
template <class Handler, class Executor>
class ParkHandler {
 public:
  using executor_type = Executor;
  using allocator_type = asio::associated_allocator_t<Handler>;

  ParkHandler(Handler handler, Executor executor, std::shared_ptr<Parking> owner, std::shared_ptr<ParkedWait> wait,
              std::shared_ptr<asio::steady_timer> timer)
      : handler_(std::move(handler)),
        executor_(std::move(executor)),
        owner_(std::move(owner)),
        wait_(std::move(wait)),
        timer_(std::move(timer)) {}

  executor_type get_executor() const noexcept { return executor_; }
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler_); }

  void operator()(std::error_code) {
    std::error_code ec;
    {
      std::lock_guard lock(owner_->mutex);
      // Still parked only if something other than a wake or a cancellation ended the timer.
      if (wait_->parked) wait_->set->end(*wait_, asio::error::operation_aborted);
      ec = wait_->result;
    }
    std::move(handler_)(ec);
  }

 private:
  Handler handler_;
  Executor executor_;
  std::shared_ptr<Parking> owner_;  // keeps the waited-on object alive while the wait is parked
  std::shared_ptr<ParkedWait> wait_;
  std::shared_ptr<asio::steady_timer> timer_;  // the only strong reference to the parking place
};

// Starts one wait on `owner.*set`. `ready(owner)` runs under the owner's mutex; when it returns true
// the wait completes with success at once (posted, never inline) and is not parked. Otherwise the wait
// completes with success when woken, or with operation_aborted when cancelled through its slot.
template <class Owner>
using ReadyCheck = bool (*)(Owner&);

template <class Handler, class Owner, class Executor>
void park(Handler handler, std::shared_ptr<Owner> owner, WaitSet Owner::* set, const Executor& fallback,
          ReadyCheck<Owner> ready) {
  auto ex = asio::get_associated_executor(handler, fallback);
  std::unique_lock lock(owner->mutex);
  if (ready(*owner)) {
    lock.unlock();
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto wait = std::make_shared<ParkedWait>();
  wait->timer = timer;
  ((*owner).*set).add(wait);
  std::shared_ptr<Parking> base = std::move(owner);
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<ParkCanceller>(base, wait);
  // Registered under the lock, so that no wake can reach the timer before its wait exists.
  auto& t = *timer;
  t.async_wait(
      ParkHandler<Handler, decltype(ex)>(std::move(handler), ex, std::move(base), std::move(wait), std::move(timer)));
}

// The async_initiate form of park, with the signature void(std::error_code).
//
// Only a shared_ptr, a member pointer, an executor and a function pointer pass through the
// initiation, never a closure (the g++ 12 rule in CONTRIBUTING.md).
template <class CompletionToken, class Owner, class Executor>
auto async_park(CompletionToken&& token, std::shared_ptr<Owner> owner, WaitSet Owner::* set, const Executor& fallback,
                ReadyCheck<Owner> ready) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [](auto handler, std::shared_ptr<Owner> o, WaitSet Owner::* s, Executor ex, ReadyCheck<Owner> r) {
        park(std::move(handler), std::move(o), s, ex, r);
      },
      token, std::move(owner), set, fallback, ready);
}

}  // namespace rt::detail
