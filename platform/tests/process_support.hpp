#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "proc_stat.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace platform::testing {

// Everything until the writer closes its end.
inline std::string read_all(OwnedFd fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Running, as opposed to gone or a zombie nobody has reaped.
inline bool process_alive(pid_t pid) {
  const auto stat = parse_proc_stat(vtest::read_file("/proc/" + std::to_string(pid) + "/stat"));
  return stat && is_live_state(stat->state);
}

// Ends a process the test started, by its pid.
inline void end_process(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

// This same test program run again as `nobody`, only `test` in it: what a real non-root process sees.
inline void expect_passes_as_nobody(const std::string& test) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto run = vtest::run_process(
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self, "--gtest_filter=" + test});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

inline SpawnRequest shell(std::string script, bool suspended = false) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", std::move(script)};
  request.suspended = suspended;
  return request;
}

}  // namespace platform::testing
