#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/io_error.hpp"
#include "part_thread.hpp"

namespace helper {

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(fd_, &one, sizeof one);
}

void Waker::drain() const {
  std::uint64_t count;
  [[maybe_unused]] const auto ignored = ::read(fd_, &count, sizeof count);
}

Woke wait_for_wake(const Waker& waker, std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd fd{waker.fd(), POLLIN, 0};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    const int r = ::poll(&fd, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (fd.revents & POLLIN)) {
      waker.drain();
      return Woke::WakeUp;
    }
    if (r == 0) return Woke::Deadline;
    return Woke::WakeUp;  // a descriptor that cannot be waited on: the caller looks at its state again
  }
}

void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

std::string thread_start_error(const std::system_error& error) { return base::os_error_text(error.code().value()); }

}  // namespace helper
