#pragma once

// Stub helper programs for launch tests: shell scripts that note their pid, then connect (an echo client),
// end or wait.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "helper_link/launchers.hpp"
#include "testing/eventually.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace agent::helper_link {

using namespace std::chrono_literals;

// Alive means: /proc/PID exists and is not a zombie.
// Runs a launch to its end (its result is not default-constructible, so it travels in an optional).
inline asio::awaitable<std::optional<base::Result<HelperProcess>>> optional_launch(
    asio::awaitable<base::Result<HelperProcess>> launch) {
  auto result = co_await std::move(launch);
  co_return std::optional<base::Result<HelperProcess>>(std::move(result));
}
inline base::Result<HelperProcess> run_launch(asio::io_context& io,
                                              asio::awaitable<base::Result<HelperProcess>> launch) {
  return std::move(*vtest::run(io, optional_launch(std::move(launch))));
}

inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return !stat.good();
}

inline pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  if (!vtest::eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid);
      })) {
    ADD_FAILURE() << "the stub wrote no pid";
  }
  return pid;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline constexpr std::string_view ECHO_CLIENT = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
while True:
    data = s.recv(65536)
    if not data:
        break
    s.sendall(data)
)";

struct HelperStubFixture : ::testing::Test {
  vtest::TempDir dir;
  asio::io_context io;
  std::filesystem::path pid_file = dir / "pid";

  // A stub program that notes its pid, then runs `body` with the pipe's path in $3.
  std::string stub(std::string_view body) {
    const auto path = dir / "stub";
    vtest::write_file(path, "#!/bin/sh\necho $$ > " + pid_file.string() + "\n" + std::string(body) + "\n", 0755);
    return path.string();
  }
  std::string echo_stub() {
    vtest::write_file(dir / "echo.py", ECHO_CLIENT);
    return stub("exec /usr/bin/python3 " + (dir / "echo.py").string() + " \"$3\"");
  }
  PipeSpot spot() {
    auto made = fresh_pipe_spot(dir.path());
    EXPECT_TRUE(made) << made.error().text;
    return std::move(*made);
  }
};

}  // namespace agent::helper_link
