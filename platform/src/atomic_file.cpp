#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd_write.hpp"

namespace platform {

namespace {

constexpr std::string_view NO_FILE_NAME = "파일 이름이 없습니다";

bool is_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A fresh file `tmp` in `folder`: whatever is there (a leftover of a crash, or a file or link planted there) is
// removed first, never written through or truncated in place, so the new file always has `mode` (and `owner`)
// and nothing planted can redirect the write. O_EXCL and O_NOFOLLOW make a link planted again in between
// fail the write instead of being followed.
int create_fresh(int folder, const std::string& tmp, mode_t mode, const std::optional<FileOwner>& owner) {
  if (::unlinkat(folder, tmp.c_str(), 0) != 0 && errno != ENOENT) return -1;
  const int fd = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // The umask may have taken some of the mode's bits; the owner comes before the contents.
  if ((owner && ::fchown(fd, owner->uid, owner->gid) != 0) || ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(folder, tmp.c_str(), 0);
    errno = err;
    return -1;
  }
  return fd;
}

base::Result<void> write_temp(int folder, const std::string& tmp, std::span<const std::uint8_t> bytes, mode_t mode,
                              const std::optional<FileOwner>& owner) {
  const int fd = create_fresh(folder, tmp, mode, owner);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  auto written = base::write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(base::IoError::from_errno(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(base::IoError::from_errno(errno));
  return written;
}

void sync_folder(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  const std::string name = target.filename().string();
  if (!is_file_name(name)) return base::io_fail(base::IoKind::Other, std::string(NO_FILE_NAME));
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The folder is looked up once; every step after it works inside the folder it found.
  const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(base::IoError::from_errno(errno));
  auto result = write_file_atomic_at(folder, name, bytes, mode);
  ::close(folder);
  return result;
}

base::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  return write_file_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

base::Result<void> write_file_atomic_at(int folder, std::string_view name, std::span<const std::uint8_t> bytes,
                                        unsigned mode, std::optional<FileOwner> owner) {
  if (!is_file_name(name)) return base::io_fail(base::IoKind::Other, std::string(NO_FILE_NAME));
  const std::string target(name);
  const std::string tmp = temp_path_for(target).string();
  auto result = write_temp(folder, tmp, bytes, static_cast<mode_t>(mode), owner);
  if (result && ::renameat(folder, tmp.c_str(), folder, target.c_str()) != 0) {
    result = std::unexpected(base::IoError::from_errno(errno));
  }
  if (!result) {
    ::unlinkat(folder, tmp.c_str(), 0);
    return result;
  }
  sync_folder(folder);
  return {};
}

}  // namespace platform
