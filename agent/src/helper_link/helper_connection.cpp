#include "helper_link/helper_connection.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <optional>
#include <span>

#include "proto/frame.hpp"
#include "proto/helper_pipe.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"

namespace agent::helper_link {

namespace {

using Duration = std::chrono::steady_clock::duration;

// What the three tasks of one helper share: one socket, on which one read and one write may be outstanding
// together on its executor, and whether the session has let the helper go.
struct ServedPipe {
  HelperPipe pipe;
  std::shared_ptr<HelperPipeSink> sink;
  rt::CancellationToken released;
  std::uint64_t generation = 0;
};

class ReleaseOnDrop final : public HelperHold {
 public:
  explicit ReleaseOnDrop(rt::CancellationToken released) : guard_(std::move(released)) {}

 private:
  rt::DropGuard guard_;
};

asio::awaitable<base::Result<std::size_t>> write_some(HelperPipe* pipe, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await pipe->async_write_some(asio::buffer(bytes.data(), bytes.size()), rt::AS_TUPLE);
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  co_return n;
}

// Writes `bytes` whole, failing when a step moves nothing for `stall`.
asio::awaitable<base::Result<void>> write_moving(HelperPipe* pipe, std::span<const std::uint8_t> bytes,
                                                 Duration stall) {
  while (!bytes.empty()) {
    auto step = write_some(pipe, bytes);
    auto moved = co_await rt::with_timeout(stall, std::move(step));
    if (!moved) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count();
      co_return base::io_fail(base::IoKind::TimedOut, fmt::format(HELPER_NOT_READING, ms));
    }
    if (!*moved) co_return std::unexpected(moved->error());
    if (**moved == 0) co_return std::unexpected(proto::detail::write_zero());
    bytes = bytes.subspan(**moved);
  }
  co_return base::Result<void>{};
}

// Reads the helper's messages until the pipe fails, which is reported once. A released helper is still read,
// so that it is never stuck writing while it ends, and nothing of it is reported.
asio::awaitable<void> read_helper_pipe(std::shared_ptr<ServedPipe> served) {
  for (;;) {
    auto msg = co_await proto::read_pipe_message<proto::HelperToAgent>(served->pipe);
    if (served->released.is_cancelled()) {
      if (!msg) co_return;
      continue;
    }
    if (!msg) {
      served->sink->failed(served->generation, std::move(msg.error().text));
      co_return;
    }
    if (!served->sink->message(served->generation, std::move(*msg))) co_return;
  }
}

// Writes what the session queues, in order, until a write fails or the queue is closed; a closed queue is
// written to its end, then the sending side of the pipe is shut, which the helper reads as the end.
asio::awaitable<void> write_helper_pipe(std::shared_ptr<ServedPipe> served, HelperQueue::Receiver queue,
                                        Duration stall) {
  for (;;) {
    auto next = co_await queue.async_pop();
    if (!next) {
      asio::error_code ignored;
      served->pipe.shutdown(HelperPipe::shutdown_send, ignored);
      co_return;
    }
    auto written = co_await write_helper_message(&served->pipe, std::move(*next), stall);
    if (!written) {
      if (!served->released.is_cancelled()) {
        served->sink->failed(served->generation, fmt::format(PIPE_WRITE, written.error().text));
      }
      co_return;
    }
  }
}

// Holds the helper's job until the helper has been released and its grace is over; then closes the pipe,
// which ends a write the helper no longer reads, and drops the job, which ends the helper's process group.
asio::awaitable<void> end_after_release(std::shared_ptr<ServedPipe> served, std::optional<platform::Job> job,
                                        Duration grace) {
  co_await served->released.async_wait();
  asio::steady_timer timer(served->pipe.get_executor(), grace);
  auto [waited] = co_await timer.async_wait(rt::AS_TUPLE);
  (void)waited;
  asio::error_code ignored;
  served->pipe.close(ignored);
  job.reset();
}

}  // namespace

HelperConnection& HelperConnection::operator=(HelperConnection&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

void HelperConnection::release() {
  queue_.close();
  hold_.reset();
}

HelperConnection attach_helper(rt::TaskScope& scope, HelperProcess process, std::shared_ptr<HelperPipeSink> sink,
                               std::uint64_t generation, HelperPipeTimings timings) {
  const auto ex = process.pipe.get_executor();
  auto served = std::make_shared<ServedPipe>(ServedPipe{std::move(process.pipe), std::move(sink), {}, generation});
  auto [queue, queue_rx] = HelperQueue::make();
  HelperConnection connection(std::move(queue), std::make_unique<ReleaseOnDrop>(served->released));
  // The tasks stop on the release, which cancelling the scope gives too: a session that ends lets its helpers
  // go with their grace, as a release does. In a cancelled scope nothing starts, and the job goes with the task
  // that was not started.
  (void)scope.spawn(ex, end_after_release(served, std::move(process.job), timings.end_grace), served->released);
  (void)scope.spawn(ex, read_helper_pipe(served), served->released);
  (void)scope.spawn(ex, write_helper_pipe(served, std::move(queue_rx), timings.write_stall), served->released);
  return connection;
}

asio::awaitable<base::Result<void>> write_helper_message(HelperPipe* pipe, proto::AgentToHelper msg, Duration stall) {
  const auto payload = proto::encode_agent_msg(msg);
  const std::span<const std::uint8_t> all(payload);
  // As the frame layer writes: a small frame in one piece, a large one as its header and head, then the rest.
  const auto head_len = all.size() > 4 * proto::FRAME_WRITE_HEAD ? proto::FRAME_WRITE_HEAD : all.size();
  const auto head = proto::detail::build_frame(proto::Channel::Control, all.first(head_len), all.size());
  if (!head) co_return std::unexpected(proto::detail::payload_too_large());
  auto first = co_await write_moving(pipe, *head, stall);
  if (!first) co_return first;
  auto rest = co_await write_moving(pipe, all.subspan(head_len), stall);
  co_return rest;
}

}  // namespace agent::helper_link
