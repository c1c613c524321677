#pragma once

// The buffers of a connection's file chunks, handed back by whoever used their bytes last, for the next
// chunk to be read into: an upload's writer gives back each chunk once it is written and hashed, for the
// connection's reader to read the next frame into; the frame writer gives back each download chunk once
// sent, for the download's reader to read the file into. A buffer used again needs neither fresh pages nor
// zeroing, which for a stream of 256 KiB chunks was a good part of the time of the connection's strand and
// of the pool's. Shared with the blocking pool's threads.

#include <cstddef>
#include <mutex>
#include <vector>

#include "proto/wire.hpp"

namespace agent {

class SpareBuffers {
 public:
  // Enough for a reader that takes one per chunk while two lanes give them back unevenly; beyond that a
  // buffer is freed, so a connection keeps at most this many after a transfer.
  static constexpr std::size_t KEPT = 4;

  // Smaller buffers, such as small File messages', are not worth keeping.
  static constexpr std::size_t MIN_CAPACITY = 0x40000;

  void give(proto::Bytes bytes) {
    if (bytes.capacity() < MIN_CAPACITY) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < KEPT) spares_.push_back(std::move(bytes));
  }
  // Empty when none is kept.
  proto::Bytes take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    auto bytes = std::move(spares_.back());
    spares_.pop_back();
    return bytes;
  }

 private:
  std::mutex mutex_;
  std::vector<proto::Bytes> spares_;
};

}  // namespace agent
