#include "runtime/spawn.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <asio/error.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "runtime/strand_check.hpp"
#include "thread_name.hpp"

namespace rt {

namespace detail {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

void fatal(std::string_view what) {
  base::log::error("runtime", "{}", what);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void post_abort(const std::shared_ptr<AbortState>& state) {
  asio::post(state->executor, [state] { state->signal.emit(asio::cancellation_type::all); });
}

void off_strand(const char* file, int line) { fatal(fmt::format("{}:{}: used off its strand", file, line)); }

void check_task_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    fatal(fmt::format("task ended with an exception: {}", e.what()));
  } catch (const std::exception& e) {
    fatal(fmt::format("task ended with an exception: {}", e.what()));
  } catch (...) {
    fatal("task ended with an unknown exception");
  }
}

}  // namespace detail

void AbortHandle::abort() const {
  if (state_) detail::post_abort(state_);
}

}  // namespace rt
