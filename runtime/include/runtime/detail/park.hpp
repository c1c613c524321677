#pragma once

// The one waiting mechanism under tokens, queues, semaphores and blocking jobs.
//
// A wait that cannot complete at once is parked: its handler is kept in a list of the waiter's execution
// context, which counts it as work of that context (io_context::run() does not return while it is parked)
// and destroys it together with the context, so a wait that never completes does not leak its coroutine.
// The object that was waited on keeps the wait only through that list's shared part, so it may outlive the
// context.
//
// Waking takes the handler out and hands it to its own executor as a continuation, never inline. From a
// worker, which is where most wakes come from (one task of a connection waking another on its strand), it
// runs after the waker's handler on the same thread and wakes no other; from another thread it wakes a
// worker as any post does. (A wait parked on a timer and woken by cancelling it would go through the
// reactor, which wakes another worker every time, only for it to find the strand busy.)

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace rt::detail {

class WaitSet;
struct ParkedWait;

// The handler of one parked wait, whatever its type.
class ParkedOp {
 public:
  virtual ~ParkedOp() = default;
  // Posts the handler with `ec` to its executor; the op is spent afterwards.
  virtual void post(std::error_code ec) = 0;
};

// The parked waits of one execution context that still hold a handler. Shared with the waits, so that a
// wait whose context has gone finds it closed instead of dangling.
struct ParkList {
  std::mutex mutex;
  ParkedWait* first = nullptr;  // guarded by `mutex`, as are the links and ops of the waits in the list
  bool closed = false;
};

// One parked wait. `set`, `parked` and `list` (set once, when the wait is enlisted) are guarded by the
// owner's mutex; the links and `op` by `list->mutex`. A wait stays alive while it is in the list: its
// handler holds the waited-on object, whose set holds the wait.
struct ParkedWait {
  WaitSet* set = nullptr;
  bool parked = false;
  std::shared_ptr<ParkList> list;
  ParkedWait* prev = nullptr;
  ParkedWait* next = nullptr;
  std::unique_ptr<ParkedOp> op;
};

// Puts `wait` with its handler into the list of `context`.
void enlist(asio::execution_context& context, ParkedWait& wait, std::unique_ptr<ParkedOp> op);
// Takes the handler out of its list, if it is still there, and posts it with `ec`.
void complete(ParkedWait& wait, std::error_code ec);

// The parked waits of one object, in arrival order. Every member is called with that object's mutex
// held, and so is every completion: a wait leaves its set and has its handler posted in one critical
// section, so no wake or cancellation can reach a wait that has already ended.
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

// A parked handler with what it needs to run: its executor, which also keeps the context's count of
// work up while the wait is parked, and the waited-on object, kept alive for as long as the wait is.
template <class Handler, class Executor>
class ParkedHandler final : public ParkedOp {
 public:
  ParkedHandler(Handler handler, const Executor& executor, std::shared_ptr<Parking> owner)
      : handler_(std::move(handler)),
        work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
        owner_(std::move(owner)) {}

  // As a continuation: a wake from a worker runs after the waker's handler, on the same thread, instead of
  // waking another worker to find the strand busy.
  void post(std::error_code ec) override {
    asio::defer(work_, [h = std::move(handler_), owner = std::move(owner_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
  std::decay_t<typename asio::prefer_result<const Executor&, asio::execution::outstanding_work_t::tracked_t>::type>
      work_;
  std::shared_ptr<Parking> owner_;
};

// Starts one wait on `owner.*set`. `ready(owner)` runs under the owner's mutex; when it returns true
// the wait completes with success at once (posted, never inline, in order with the other completions its
// caller starts, which the fair races rely on) and is not parked. Otherwise the wait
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
  auto wait = std::make_shared<ParkedWait>();
  ((*owner).*set).add(wait);
  std::shared_ptr<Parking> base = std::move(owner);
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<ParkCanceller>(base, wait);
  auto& context = asio::query(ex, asio::execution::context);
  // Enlisted under the lock, so that no wake can reach the wait before its handler is there.
  enlist(context, *wait,
         std::make_unique<ParkedHandler<Handler, decltype(ex)>>(std::move(handler), ex, std::move(base)));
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
