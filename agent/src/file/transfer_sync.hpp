#pragma once

// What a download shares with the session loop besides its token: the single value through which it learns
// the viewer's newest Ack.

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include "runtime/queue.hpp"

namespace agent {

// ---- acked_bytes: the newest value wins; the reader can wait for the next change.

struct AckedValue {
  std::atomic<std::uint64_t> value{0};
};

class AckedBytesWriter {
 public:
  AckedBytesWriter(std::shared_ptr<AckedValue> value, rt::AsyncQueue<std::monostate>::Sender changed)
      : value_(std::move(value)), changed_(std::move(changed)) {}
  // A change notice that is already waiting covers this one too; without a reader nothing happens.
  void write(std::uint64_t received) const {
    value_->value.store(received);
    (void)changed_.try_push(std::monostate{});
  }

 private:
  std::shared_ptr<AckedValue> value_;
  rt::AsyncQueue<std::monostate>::Sender changed_;
};

class AckedBytesReader {
 public:
  AckedBytesReader(std::shared_ptr<AckedValue> value, rt::AsyncQueue<std::monostate>::Receiver changed)
      : value_(std::move(value)), changed_(std::move(changed)) {}

  std::uint64_t current() const { return value_->value.load(); }
  // True once if a value was written since the last call.
  bool take_change() { return changed_.try_pop().has_value(); }
  // The writer is gone and every change has been taken.
  bool writer_gone() const { return changed_.is_ended(); }
  rt::AsyncQueue<std::monostate>::Receiver& changes() { return changed_; }

 private:
  std::shared_ptr<AckedValue> value_;
  rt::AsyncQueue<std::monostate>::Receiver changed_;
};

struct AckedBytes {
  AckedBytesWriter writer;
  AckedBytesReader reader;
};

// Starts at 0.
inline AckedBytes make_acked_bytes() {
  auto value = std::make_shared<AckedValue>();
  auto [sender, receiver] = rt::AsyncQueue<std::monostate>::make(1);
  return AckedBytes{AckedBytesWriter(value, std::move(sender)), AckedBytesReader(value, std::move(receiver))};
}

}  // namespace agent
