#pragma once

// The agent's end of one helper's pipe: the reader and the writer that serve it, and the hold that keeps the
// helper while the screen session wants it.
//
// Both tasks, and the one that ends the helper, run in the task scope given at attach, on the pipe's executor.
// Dropping the hold releases the helper: nothing of it reaches the session any more, and the writer sends what
// is still queued, then the end of the pipe, so that the helper ends by itself and lets go of the keys and
// buttons it holds (killed, it would leave them pressed). When the grace is over the pipe is closed, which cuts
// off a write the helper no longer reads, and the job is dropped, which ends the helper's whole process group,
// whatever the writer is doing. Cancelling the scope releases the helper in the same way.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/helper_launcher.hpp"
#include "base/io_error.hpp"
#include "proto/helper_msg.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_scope.hpp"

namespace agent::helper_link {

using HelperQueue = rt::AsyncQueue<proto::AgentToHelper>;

inline constexpr std::string_view PIPE_WRITE = "도우미 파이프 쓰기: {}";                          // error text
inline constexpr std::string_view HELPER_NOT_READING = "도우미가 {} ms 동안 파이프를 읽지 않음";  // the stall

struct HelperPipeTimings {
  // How long a released helper may take to read what was queued for it and end by itself.
  std::chrono::steady_clock::duration end_grace;
  // A write that moves no byte for this long fails: the helper has stopped reading, and what is queued for it
  // would only pile up.
  std::chrono::steady_clock::duration write_stall;
};

// What the pipe tasks report to the session, under the generation of the helper they serve. Not called once
// the helper is released.
class HelperPipeSink {
 public:
  virtual ~HelperPipeSink() = default;
  // False once the session is gone.
  virtual bool message(std::uint64_t generation, proto::HelperToAgent msg) = 0;
  // The pipe failed: the read's error, or PIPE_WRITE with the write's.
  virtual void failed(std::uint64_t generation, std::string text) = 0;
};

// Whatever keeps a running helper; dropping it releases the helper.
class HelperHold {
 public:
  virtual ~HelperHold() = default;
};

// The session's end of a served helper. Dropping it releases the helper: the queue is closed, so that the writer
// ends once everything queued is written, and the hold goes.
class HelperConnection {
 public:
  HelperConnection(HelperQueue::Sender queue, std::unique_ptr<HelperHold> hold)
      : queue_(std::move(queue)), hold_(std::move(hold)) {}
  HelperConnection(HelperConnection&&) noexcept = default;
  HelperConnection& operator=(HelperConnection&& other) noexcept;
  ~HelperConnection() { release(); }

  // Queues a message for the writer; dropped once the helper is released or its writer has ended.
  void send(proto::AgentToHelper msg) const { (void)queue_.try_push(std::move(msg)); }

 private:
  void release();
  HelperQueue::Sender queue_;
  std::unique_ptr<HelperHold> hold_;
};

// Starts serving a connected helper in `scope`, on the pipe's executor. When the scope has been cancelled
// nothing starts, and the helper ends with `process`.
[[nodiscard]] HelperConnection attach_helper(rt::TaskScope& scope, HelperProcess process,
                                             std::shared_ptr<HelperPipeSink> sink, std::uint64_t generation,
                                             HelperPipeTimings timings);

// Writes one message as one Control frame; TimedOut with HELPER_NOT_READING when no byte of it moves for
// `stall`, the frame layer's errors otherwise.
asio::awaitable<base::Result<void>> write_helper_message(HelperPipe* pipe, proto::AgentToHelper msg,
                                                         std::chrono::steady_clock::duration stall);

}  // namespace agent::helper_link
