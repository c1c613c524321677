#pragma once

// The runtime: one io_context run by N worker threads (the host uses 2, the helper and the installer
// 1), kept alive by a work guard, plus the blocking pool. Other threads reach it through a
// RuntimeHandle: they co_spawn or post onto its executor and submit to its pool; there is nothing to
// "enter". With more than one worker, coroutines that share a connection share a strand (the strand
// rule in CONTRIBUTING.md).
//
// Errors: cancellation is the one error that travels as an exception. A cancelled operation throws
// std::system_error with asio::error::operation_aborted, which unwinds the task to wherever it was
// started; spawn, TaskScope, the races and call() treat that end as normal. Every other failure is a
// value (base::Result, std::expected, an error_code through as_tuple) that the caller must look at. An
// exception of any other kind that leaves a task is a programming failure and ends the process.
//
// The toolkit: spawn.hpp (tasks), task_scope.hpp (many tasks ended together), cancellation.hpp (tokens),
// race.hpp (races, first_of), queue.hpp (AsyncQueue, select_fair), semaphore.hpp, blocking.hpp (the
// blocking pool), handoff.hpp (plain threads and the runtime).
//
// The rules for coroutine code (g++ 12, strands, races) are in CONTRIBUTING.md. One more:
// - A parked wait counts as work: io_context::run() does not return while a task waits on a token,
//   a queue or a job, exactly as with a pending timer.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/detail/value_of.hpp"

namespace rt {

struct RuntimeOptions {
  std::size_t workers = 2;                // at least 1
  std::string thread_name = "rt-worker";  // at most 15 bytes are kept
  BlockingPoolOptions pool;
};

// What other threads keep to start work on a runtime. Valid while the Runtime object lives.
struct RuntimeHandle {
  asio::any_io_executor executor;
  std::shared_ptr<BlockingPool> pool;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down without waiting for blocking jobs, then destroys the tasks that never finished; their
  // coroutine frames unwind without resuming, releasing what they hold.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& pool() { return *pool_; }
  RuntimeHandle handle() { return RuntimeHandle{executor(), pool_}; }

  // Runs `task` on the workers and blocks the calling thread until it ends; its exception is
  // rethrown here. Calling it from a worker would deadlock, so that ends the process.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    check_not_on_worker();
    auto result = asio::co_spawn(io_, detail::boxed(std::move(task)), asio::use_future).get();
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Stops the workers at once (tasks run no further), stops job completions, and waits up to
  // `timeout` for blocking jobs still running. True when no job was left running. Idempotent.
  bool shutdown(std::chrono::milliseconds timeout);

 private:
  void check_not_on_worker();
  void stop_workers();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::shared_ptr<BlockingPool> pool_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

// Ignores SIGPIPE for the whole process, so that writing to a peer that has gone away fails with
// EPIPE instead of killing the process (OpenSSL writes with write()). Every run mode calls it first.
void ignore_sigpipe();

}  // namespace rt
