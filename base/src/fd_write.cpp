#include "base/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace base {

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return io_fail(IoKind::WriteZero, "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace base
