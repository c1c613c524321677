#pragma once

// What a started command gives the job task: its two output streams and its end, behind small
// interfaces so the pump and the job task can be driven by fakes. Readiness is awaited and reads never
// are, so a wait that loses a race loses no bytes.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/read_outcome.hpp"

namespace agent::command {

using platform::ReadOutcome;
using platform::ReadStatus;

class OutputSource {
 public:
  virtual ~OutputSource() = default;
  // Data, End (a read error counts as the end), or NotReady without waiting.
  virtual ReadOutcome try_read(std::span<std::uint8_t> buffer) = 0;
  // Completes when a read would not block; throws operation_aborted when cancelled.
  virtual asio::awaitable<void> wait_readable() = 0;
  virtual void close() = 0;
};

class ExitSource {
 public:
  virtual ~ExitSource() = default;
  // The exit code once the process has ended (-1 when it cannot be learned).
  virtual std::optional<std::int32_t> code() = 0;
  // Completes once the process has ended; throws operation_aborted when cancelled.
  virtual asio::awaitable<void> wait() = 0;
};

struct CommandChild {
  std::shared_ptr<OutputSource> stdout_source;
  std::shared_ptr<OutputSource> stderr_source;
  std::shared_ptr<ExitSource> exit;
};

}  // namespace agent::command
