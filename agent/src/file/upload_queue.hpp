#pragma once

// The items of one upload on their way from the session loop to its task.
//
// At most `capacity` items may be waiting for the task; one more is refused (Full). The task may take
// items out early, to write them while earlier ones are still being written, but such an item keeps
// counting as waiting until the task begins on it in order (`begin_one`), so taking items ahead never
// lets a viewer keep more of them unacknowledged.
//
// The task has one thing to wait on, its bell: it rings when an item is queued, when the last sender
// has gone (the registry let go of the transfer), and whenever someone handed `bell()` rings it (the
// writer, after each chunk). A ring that finds one waiting already adds nothing, so the task takes the
// ring first and then looks at everything.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "proto/wire.hpp"
#include "runtime/bell.hpp"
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

using UploadBell = rt::Bell;

class UploadQueue {
  using Inner = rt::AsyncQueue<UploadItem>;
  struct Count {
    explicit Count(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::atomic<std::size_t> waiting{0};
  };
  // Shared by every copy of the sender: rings once more when the last of them goes.
  struct LastSender {
    explicit LastSender(UploadBell::Sender b) : bell(std::move(b)) {}
    LastSender(const LastSender&) = delete;
    LastSender& operator=(const LastSender&) = delete;
    ~LastSender() { (void)bell.try_push(std::monostate{}); }
    UploadBell::Sender bell;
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
      if (pushed != rt::PushResult::Pushed) {
        count_->waiting.fetch_sub(1);
      } else {
        (void)last_->bell.try_push(std::monostate{});  // Full: a ring is waiting already
      }
      return pushed;
    }

   private:
    friend class UploadQueue;
    Sender(Inner::Sender inner, std::shared_ptr<Count> count, std::shared_ptr<LastSender> last)
        : last_(std::move(last)), inner_(std::move(inner)), count_(std::move(count)) {}
    // Declared first, so that it goes last: the queue is closed before the last ring.
    std::shared_ptr<LastSender> last_;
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

    // For whoever else has news for the task.
    UploadBell::Sender bell() const { return bell_; }
    // Takes a waiting ring, if any.
    void take_ring() { (void)bell_rx_.try_pop(); }
    template <class Executor, class CompletionToken>
    auto async_wait_ring(const Executor& ex, CompletionToken&& token) {
      return bell_rx_.async_wait_nonempty(ex, std::forward<CompletionToken>(token));
    }

   private:
    friend class UploadQueue;
    Receiver(Inner::Receiver inner, std::shared_ptr<Count> count, UploadBell::Sender bell, UploadBell::Receiver bell_rx)
        : inner_(std::move(inner)), count_(std::move(count)), bell_(std::move(bell)), bell_rx_(std::move(bell_rx)) {}
    Inner::Receiver inner_;
    std::shared_ptr<Count> count_;
    UploadBell::Sender bell_;  // keeps the bell open for as long as the task can wait on it
    UploadBell::Receiver bell_rx_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };
  static Ends make(std::size_t capacity) {
    auto count = std::make_shared<Count>(capacity);
    auto [sender, receiver] = Inner::make();  // bounded by the count
    auto [bell, bell_rx] = UploadBell::make(1);
    auto last = std::make_shared<LastSender>(bell);
    return Ends{Sender(std::move(sender), count, std::move(last)),
                Receiver(std::move(receiver), count, std::move(bell), std::move(bell_rx))};
  }
};

}  // namespace agent
