#pragma once

// The payload buffers of a connection's large frames, handed back by whoever used their bytes last (an
// upload's writer, once a chunk is written and hashed) for the connection's reader to read the next large
// frame into. A buffer read into again needs neither fresh pages nor zeroing, which for a stream of 256 KiB
// chunks was a good part of the connection's strand's time. Shared with the blocking pool's threads.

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

  void give(proto::Bytes bytes) {
    if (bytes.capacity() == 0) return;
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
