#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <exception>

#include "thread_name.hpp"

namespace rt {

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(options.workers == 0 ? 1 : options.workers)),
      work_(asio::make_work_guard(io_)),
      pool_(std::make_shared<BlockingPool>(options.pool)) {
  const std::size_t workers = options.workers == 0 ? 1 : options.workers;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this, name = options.thread_name] {
      detail::set_thread_name(name);
      try {
        io_.run();
      } catch (const std::exception& e) {
        detail::fatal(fmt::format("runtime worker failed: {}", e.what()));
      } catch (...) {
        detail::fatal("runtime worker failed with an unknown exception");
      }
    });
  }
}

Runtime::~Runtime() { shutdown(std::chrono::milliseconds(0)); }

void Runtime::check_not_on_worker() {
  if (io_.get_executor().running_in_this_thread()) detail::fatal("block_on called from a runtime worker");
}

void Runtime::stop_workers() {
  check_not_on_worker();
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // From here on no job may complete into the context: it is about to go away.
  pool_->delivery_gate()->close();
}

bool Runtime::shutdown(std::chrono::milliseconds timeout) {
  if (!shut_down_) {
    shut_down_ = true;
    stop_workers();
  }
  return pool_->shutdown(timeout);
}

void ignore_sigpipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace rt
