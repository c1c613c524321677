#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_read.hpp"

namespace platform {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, ReadOptions options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    int err = 0;
    if (n < 0) err = errno;
    if (n > 0 && bytes.size() + static_cast<std::size_t>(n) > options.limit) err = EFBIG;
    if (err != 0) {
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace platform
