#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_read.hpp"

namespace platform {

std::expected<std::string, int> read_fd(int fd, std::size_t limit) {
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, ReadOptions options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno);
  auto bytes = read_fd(fd, options.limit);
  ::close(fd);
  return bytes;
}

}  // namespace platform
