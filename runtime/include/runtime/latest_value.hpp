#pragma once

// A latest-value cell: writers overwrite one value, one reader looks at the newest and can wait for the
// next change. Changes in between are not queued: a reader that wakes sees only the newest value, which is
// what an acknowledged byte count or a viewer's newest acknowledgement wants.
//
//   auto [writer, reader] = rt::LatestValue<std::uint64_t>::make(0);
//
// Writers are copyable and may be used from any thread; when the last one is destroyed the reader learns
// that no change will come. The reader belongs to one task.

#include <asio/execution/executor.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/park.hpp"

namespace rt {

template <class T>
class LatestValue {
  struct Core;

 public:
  class Writer;
  class Reader;
  struct Ends;

  static Ends make(T initial = T{});

  class Writer {
   public:
    Writer(const Writer& other) : core_(other.core_) { core_->add_writer(); }
    Writer(Writer&& other) noexcept : core_(std::move(other.core_)) {}
    Writer& operator=(Writer other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Writer() {
      if (core_) core_->remove_writer();
    }

    // Replaces the value and marks it changed for the reader.
    void set(T value) const {
      std::lock_guard lock(core_->mutex);
      core_->value = std::move(value);
      core_->changed = true;
      core_->readers.wake_all();
    }

   private:
    friend class LatestValue;
    explicit Writer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  class Reader {
   public:
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) noexcept = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    T current() const {
      std::lock_guard lock(core_->mutex);
      return core_->value;
    }
    // True once for every run of writes since the last call.
    bool take_change() {
      std::lock_guard lock(core_->mutex);
      return std::exchange(core_->changed, false);
    }
    // Every writer is gone and the last change has been taken: the value is final.
    bool writers_gone() const {
      std::lock_guard lock(core_->mutex);
      return core_->writers == 0 && !core_->changed;
    }

    // Completes with success when a change is there to take or every writer is gone, taking nothing.
    // Cancellation completes it with operation_aborted. The second form names the executor to complete on
    // when the handler has none.
    template <class CompletionToken = asio::use_awaitable_t<>>
      requires(!asio::execution::is_executor<std::decay_t<CompletionToken>>::value)
    auto async_wait_change(CompletionToken&& token = {}) {
      return async_wait_change(asio::system_executor(), std::forward<CompletionToken>(token));
    }
    template <class Executor, class CompletionToken = asio::use_awaitable_t<>>
      requires asio::execution::is_executor<Executor>::value
    auto async_wait_change(const Executor& ex, CompletionToken&& token = {}) {
      return detail::async_park(std::forward<CompletionToken>(token), core_, &Core::readers, ex,
                                &Core::changed_or_final);
    }

   private:
    friend class LatestValue;
    explicit Reader(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  struct Ends {
    Writer writer;
    Reader reader;
  };

 private:
  struct Core : detail::Parking {
    explicit Core(T initial) : value(std::move(initial)) {}
    // Guarded by `mutex`.
    T value;
    bool changed = false;
    std::size_t writers = 1;
    detail::WaitSet readers;

    static bool changed_or_final(Core& c) { return c.changed || c.writers == 0; }

    void add_writer() {
      std::lock_guard lock(mutex);
      ++writers;
    }
    void remove_writer() {
      std::lock_guard lock(mutex);
      if (--writers == 0) readers.wake_all();
    }
  };
};

template <class T>
typename LatestValue<T>::Ends LatestValue<T>::make(T initial) {
  auto core = std::make_shared<Core>(std::move(initial));
  return Ends{Writer(core), Reader(core)};
}

}  // namespace rt
