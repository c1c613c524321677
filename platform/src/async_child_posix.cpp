#include <fcntl.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "platform/async_child.hpp"

namespace platform {

namespace {

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

AsyncPipeReader::AsyncPipeReader(asio::any_io_executor ex, OwnedFd fd) : descriptor_(ex) {
  set_nonblocking(fd.get());
  descriptor_.assign(fd.release());
}

ReadOutcome AsyncPipeReader::try_read(std::span<std::uint8_t> buffer) {
  if (!descriptor_.is_open()) return {ReadStatus::End, 0};
  for (;;) {
    const auto n = ::read(descriptor_.native_handle(), buffer.data(), buffer.size());
    if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadStatus::End, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::NotReady, 0};
    return {ReadStatus::End, 0};
  }
}

asio::awaitable<void> AsyncPipeReader::wait_readable() {
  co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

void AsyncPipeReader::close() {
  std::error_code ignored;
  descriptor_.close(ignored);
}

asio::awaitable<bool> write_all_and_close(asio::any_io_executor ex, OwnedFd fd, std::string bytes) {
  asio::posix::stream_descriptor pipe(ex, fd.release());
  std::error_code ec;
  // The process ignores SIGPIPE, so a reader that went away shows as EPIPE.
  co_await asio::async_write(pipe, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  std::error_code ignored;
  pipe.close(ignored);
  co_return !ec;
}

AsyncExit::AsyncExit(asio::any_io_executor ex, ExitWatch watch) : watch_(std::move(watch)), descriptor_(ex) {
  descriptor_.assign(watch_.take_fd().release());
}

asio::awaitable<void> AsyncExit::wait() {
  if (watch_.exit_code()) co_return;
  co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

}  // namespace platform
