#pragma once

// A counting semaphore for tasks and threads. A permit is a movable object that gives its slot back
// when destroyed, so it can travel with the work it guards (into a blocking job, onto another thread).
// Copies of a Semaphore share one count.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/detail/park.hpp"

namespace rt {

class Semaphore;

class Permit {
 public:
  Permit() = default;  // holds nothing
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the slot back now; the permit then holds nothing.
  void release();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Semaphore;
  struct State;
  explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // A permit if one is free and nobody is already waiting for one.
  [[nodiscard]] std::optional<Permit> try_acquire() const;

  // Waits for a permit. Cancellation takes nothing.
  asio::awaitable<Permit> async_acquire() const { return acquire(state_); }

  std::size_t available() const;

 private:
  static asio::awaitable<Permit> acquire(std::shared_ptr<Permit::State> state);
  std::shared_ptr<Permit::State> state_;
};

}  // namespace rt
