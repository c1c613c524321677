#pragma once

// The items of one upload on their way from the session loop to its task.
//
// At most `capacity` items may be waiting for the task; one more is refused (Full). The task may take
// items out early, to write them while earlier ones are still being written, but such an item keeps
// counting as waiting until the task begins on it in order (`begin_one`), so taking items ahead never
// lets a viewer keep more of them unacknowledged.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "proto/wire.hpp"
#include "runtime/queue.hpp"
#include "sha256.hpp"

namespace agent {

namespace upload_item {
struct Data {
  proto::Bytes bytes;
  // Where the chunk's data begins in `bytes`: a chunk handed on in the frame it came in, without copying,
  // begins after the message's head.
  std::size_t data_at = 0;
  std::span<const std::uint8_t> data() const { return std::span(bytes).subspan(data_at); }
};
struct End {
  Digest sha256{};
};
}  // namespace upload_item
using UploadItem = std::variant<upload_item::Data, upload_item::End>;

class UploadQueue {
  using Inner = rt::AsyncQueue<UploadItem>;
  struct Count {
    explicit Count(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::atomic<std::size_t> waiting{0};
  };

 public:
  class Sender {
   public:
    rt::PushResult try_push(UploadItem item) const {
      if (inner_.is_closed()) return rt::PushResult::Closed;
      auto n = count_->waiting.load();
      do {
        if (n >= count_->capacity) return rt::PushResult::Full;
      } while (!count_->waiting.compare_exchange_weak(n, n + 1));
      const auto pushed = inner_.try_push(std::move(item));
      if (pushed != rt::PushResult::Pushed) count_->waiting.fetch_sub(1);
      return pushed;
    }

   private:
    friend class UploadQueue;
    Sender(Inner::Sender inner, std::shared_ptr<Count> count) : inner_(std::move(inner)), count_(std::move(count)) {}
    Inner::Sender inner_;
    std::shared_ptr<Count> count_;
  };

  class Receiver {
   public:
    std::optional<UploadItem> try_pop() { return inner_.try_pop(); }
    bool is_ended() const { return inner_.is_ended(); }
    // Once for every item taken, in order, when the task begins on it.
    void begin_one() { count_->waiting.fetch_sub(1); }
    template <class Executor, class CompletionToken>
    auto async_wait_nonempty(const Executor& ex, CompletionToken&& token) {
      return inner_.async_wait_nonempty(ex, std::forward<CompletionToken>(token));
    }
    // Later pushes are refused as Closed.
    void drop() { inner_.drop(); }

   private:
    friend class UploadQueue;
    Receiver(Inner::Receiver inner, std::shared_ptr<Count> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    Inner::Receiver inner_;
    std::shared_ptr<Count> count_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };
  static Ends make(std::size_t capacity) {
    auto count = std::make_shared<Count>(capacity);
    auto [sender, receiver] = Inner::make();  // bounded by the count
    return Ends{Sender(std::move(sender), count), Receiver(std::move(receiver), count)};
  }
};

}  // namespace agent
