#include "runtime/semaphore.hpp"

namespace rt {

struct Permit::State : detail::Parking {
  explicit State(std::size_t n) : count(n) {}
  std::size_t count;  // free permits, guarded by `mutex`
  detail::WaitSet waits;

  // Readiness checks, called under `mutex`: a newcomer queues behind parked waiters; a woken waiter
  // takes any free permit.
  static bool free_for_newcomer(State& s) { return s.count > 0 && s.waits.empty(); }
  static bool free_for_woken(State& s) { return s.count > 0; }

  void give_back() {
    std::lock_guard lock(mutex);
    ++count;
    // The woken waiter takes the permit on its next try unless it was cancelled meanwhile, in which
    // case the permit stays free for whoever comes next; nothing is handed over that could be lost.
    waits.wake_first();
  }
};

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  if (auto state = std::move(state_)) state->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<Permit::State>(permits)) {}

std::optional<Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->count == 0 || !state_->waits.empty()) return std::nullopt;
  --state_->count;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

asio::awaitable<Permit> Semaphore::acquire(std::shared_ptr<Permit::State> state) {
  auto ex = co_await asio::this_coro::executor;
  auto ready = &Permit::State::free_for_newcomer;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (ready(*state)) {
        --state->count;
        co_return Permit(state);
      }
    }
    // Checked again under the lock that parks, so that a release in between is not missed.
    co_await detail::async_park(asio::use_awaitable, state, &Permit::State::waits, ex, ready);
    ready = &Permit::State::free_for_woken;
  }
}

}  // namespace rt
