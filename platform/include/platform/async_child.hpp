#pragma once

// A child's pipes and its end on the runtime: readiness is awaited, reads never are, so racing a wait
// loses no bytes. No pool thread is held per child: its end is awaited through its pidfd.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/process.hpp"
#include "platform/read_outcome.hpp"

namespace platform {

class AsyncPipeReader {
 public:
  AsyncPipeReader(asio::any_io_executor ex, OwnedFd fd);
  // Data, End (also for a read error), or NotReady without waiting.
  ReadOutcome try_read(std::span<std::uint8_t> buffer);
  // Completes once a read would not block; throws operation_aborted when cancelled.
  asio::awaitable<void> wait_readable();
  void close();
  bool is_open() const { return descriptor_.is_open(); }

 private:
  asio::posix::stream_descriptor descriptor_;
};

// Writes everything, then closes the pipe. False when the reader has gone (EPIPE) or on another error.
asio::awaitable<bool> write_all_and_close(asio::any_io_executor ex, OwnedFd fd, std::string bytes);

class AsyncExit {
 public:
  AsyncExit(asio::any_io_executor ex, ExitWatch watch);
  // The code once the child has ended (see ExitWatch::exit_code).
  std::optional<int> code() const { return watch_.exit_code(); }
  // Completes once the child has ended; throws operation_aborted when cancelled.
  asio::awaitable<void> wait();

 private:
  ExitWatch watch_;
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace platform
