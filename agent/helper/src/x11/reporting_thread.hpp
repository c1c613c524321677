#pragma once

// A thread of a desktop part that reports once whether it started, and the start that waits for that report.

#include <expected>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace helper::x11 {

using StartReport = std::promise<std::expected<void, std::string>>;

// Runs `body(report)` on a new thread and waits for its report: the running thread; the reported error once
// the thread is joined; `ended` when it ended without a report; the system's error when it could not start.
template <class Body>
std::expected<std::thread, std::string> start_reporting_thread(std::string_view ended, Body body) {
  StartReport promise;
  auto report = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread(std::move(body), std::move(promise));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::expected<void, std::string> started;
  try {
    started = report.get();
  } catch (const std::future_error&) {
    started = std::unexpected(std::string(ended));
  }
  if (!started) {
    thread.join();
    return std::unexpected(started.error());
  }
  return thread;
}

}  // namespace helper::x11
