#pragma once

// Shared pieces of the tlsid tests: a folder that cleans up after itself, an openssl child process ended
// by its pid, loopback sockets, and running a coroutine to its end with a guard against hangs.

#include <gtest/gtest.h>
// clang-format off
// First: Asio chooses its frame allocator from the C++ library's configuration macros, and every file of
// a program must see the same choice.
#include <cstddef>
// clang-format on

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "openssl_util.hpp"
#include "tlsid/identity.hpp"

namespace tlsid::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

// A child process with stdout and stderr on one pipe and stdin on another that stays open until
// close_stdin(), so that servers reading their stdin keep running. Ended by its pid when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until a line starts with `prefix` and returns that line; nullopt at end of output or
  // when `limit` passes (a guard, not a timing).
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end and returns all of its output. Ends it by pid if `limit` passes.
  std::string finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void close_stdin();
  int exit_status() const { return status_; }

 private:
  enum class Read { Data, End, TimedOut };
  Read read_some(std::chrono::milliseconds limit);
  void end();

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int status_ = -1;
  std::string output_;
  std::size_t scanned_ = 0;
};

// `openssl s_server` on 127.0.0.1 with a port of the kernel's choice, serving `identity`.
struct OpenSslServer {
  OpenSslServer(const TlsIdentity& identity, const std::vector<std::string>& options);
  TempDir dir;
  std::optional<Child> child;
  std::uint16_t port = 0;
};

// A connected pair of loopback TCP sockets, each on its own executor.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(const asio::any_io_executor& client_ex,
                                                                 const asio::any_io_executor& server_ex);
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(asio::io_context& io) {
  return tcp_pair(io.get_executor(), io.get_executor());
}

// Runs `task` on `io` until it ends and returns its value; fails the test and stops `io` if it has not
// ended within `limit` (a guard against hangs, not a timing).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end";
    io.stop();
    std::abort();  // the coroutine still references the test's objects
  }
  return future.get();
}

// The identity's private key, parsed.
detail::EvpPkeyPtr private_key_of(const TlsIdentity& identity);

// A certificate from `identity` with its validity moved to the past, re-signed with the same key.
std::vector<std::uint8_t> expired_copy(const TlsIdentity& identity);

std::vector<std::uint8_t> bytes_of(std::string_view s);
std::string text_of(const std::vector<std::uint8_t>& v);

}  // namespace tlsid::test
