#pragma once

// A host in attended mode on a runtime of its own behind the stand-in relay, whose agent starts the helper from
// `program` as the window does: for the tests and benchmarks that watch a real screen.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "host_shared.hpp"
#include "peers/relay.hpp"
#include "runtime/runtime.hpp"

namespace qx_host::test {

class AttendedHost {
 public:
  // The names of the host's threads (its runtime's workers and its blocking jobs), by which a benchmark counts
  // the host's share of this process.
  static constexpr const char* WORKER_THREADS = "attended-host";
  static constexpr const char* JOB_THREADS = "attended-jobs";

  explicit AttendedHost(std::string program);
  ~AttendedHost();
  AttendedHost(const AttendedHost&) = delete;
  AttendedHost& operator=(const AttendedHost&) = delete;

  const peers::Relay& relay() const { return *relay_; }
  // The support number the window would show, digits only; empty when none came within `wait`.
  std::string number(std::chrono::milliseconds wait);
  // Waits for the consent prompt and accepts it; false when no prompt came within `wait`.
  bool consent(std::chrono::milliseconds wait);

 private:
  rt::Runtime runtime_{rt::RuntimeOptions{2, WORKER_THREADS, {.thread_name = JOB_THREADS}}};
  rt::CancellationToken token_;
  std::unique_ptr<peers::Relay> relay_;
  std::shared_ptr<HostShared> shared_;
  std::optional<std::future<std::optional<std::monostate>>> loop_;
};

}  // namespace qx_host::test
