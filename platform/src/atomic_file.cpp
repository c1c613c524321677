#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_write.hpp"

namespace platform {

namespace {

bool has_file_name(const std::filesystem::path& p) {
  const auto name = p.filename();
  return !name.empty() && name != "." && name != "..";
}

// A fresh file at `tmp`: whatever is there (a leftover of a crash, or a file or link planted there) is
// removed first, never written through or truncated in place, so the new file always has `mode` and
// nothing planted can redirect the write. O_EXCL and O_NOFOLLOW make a link planted again in between
// fail the write instead of being followed.
int create_fresh(const std::filesystem::path& tmp, mode_t mode) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::fchmod(fd, mode) != 0) {  // the umask may have taken some of its bits
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

base::Result<void> write_temp(const std::filesystem::path& tmp, std::span<const std::uint8_t> bytes, mode_t mode) {
  const int fd = create_fresh(tmp, mode);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  auto written = base::write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(base::IoError::from_errno(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(base::IoError::from_errno(errno));
  return written;
}

void sync_folder(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename happened; durability of the folder entry is best effort
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  auto tmp = target;
  tmp += ".tmp";
  return tmp;
}

base::Result<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                     unsigned mode) {
  if (!has_file_name(target)) return base::io_fail(base::IoKind::Other, "파일 이름이 없습니다");
  const auto tmp = temp_path_for(target);
  auto result = write_temp(tmp, bytes, static_cast<mode_t>(mode));
  if (result && ::rename(tmp.c_str(), target.c_str()) != 0) result = std::unexpected(base::IoError::from_errno(errno));
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  sync_folder(target);
  return {};
}

base::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  return write_file_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

}  // namespace platform
