#pragma once

// The task that writes one uploaded file: a partial file beside the target, written and hashed as the
// chunks arrive and acknowledged one by one, checked for size and SHA-256, flushed to disk, and only then
// moved into place. Every other ending removes the partial file. Stale partial files of a process that
// died are left behind; their names say which process made them.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "transfers.hpp"

namespace agent {

struct UploadRequest {
  std::string path;
  std::uint64_t size = 0;
  bool overwrite = false;
};

asio::awaitable<void> receive_upload(UploadRequest request, UploadQueue::Receiver queue, TransferContext context);

// Whether `n` more bytes would pass the announced size; written so that it cannot wrap.
constexpr bool exceeds_announced(std::uint64_t received, std::uint64_t n, std::uint64_t size) {
  return n > size - received;
}

}  // namespace agent
