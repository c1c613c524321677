#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "platform/install_files.hpp"
#include "platform/process.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<base::IoError> fail(const char* what) {
  return std::unexpected(base::IoError::from_errno(errno, what));
}

base::Result<void> copy_into(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read");
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("write");
      }
      done += w;
    }
  }
}

}  // namespace

bool check_owner(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == 0;
}

std::string aside_name(std::string_view name, const std::array<std::uint8_t, 8>& bytes) {
  return std::string(name) + "-" + base::to_hex(bytes);
}

namespace {

// Whether a folder of root's found at the path may be kept.
using KeepFolder = bool (*)(const struct stat& st);

// Makes `folder` root's with `mode`: whatever is at its path and is not a folder of root's that
// `keep` accepts is renamed aside first.
base::Result<SecureDirOutcome> ensure_root_dir(const fs::path& folder, mode_t mode, KeepFolder keep) {
  SecureDirOutcome outcome;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && st.st_uid == 0 && keep(st))) {
    const auto aside = folder.parent_path() / aside_name(folder.filename().string(), base::random_array<8>());
    if (::rename(folder.c_str(), aside.c_str()) != 0) return std::unexpected(base::IoError::from_errno(errno));
    outcome.moved_aside = aside;
  }
  const bool made = ::mkdir(folder.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return std::unexpected(base::IoError::from_errno(errno));
  // Opened without following a link, so a link swapped in after the checks is refused, not changed.
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(base::IoError::from_errno(errno));
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(base::IoError::from_errno(errno));
  if (st.st_uid != 0 || (!made && !keep(st))) return std::unexpected(base::IoError::from_errno(EPERM));
  // A folder reused from before may have been made with wider rights (a log folder, an old install).
  if (::fchown(dir.get(), 0, 0) != 0 || ::fchmod(dir.get(), mode) != 0) {
    return std::unexpected(base::IoError::from_errno(errno));
  }
  return outcome;
}

bool any_folder(const struct stat&) { return true; }

// Something others could write into may hold what they put there.
bool nobody_else_writes(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Every missing folder above `folder`, root's and 0755 whatever the umask.
base::Result<void> make_parents(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder.parent_path()) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(base::IoError::from_errno(errno));
    }
    OwnedFd made(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.get(), 0755) != 0) return std::unexpected(base::IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

base::Result<SecureDirOutcome> ensure_secure_dir(const fs::path& folder) {
  return ensure_root_dir(folder, 0700, any_folder);
}

base::Result<SecureDirOutcome> ensure_program_dir(const fs::path& folder) {
  auto parents = make_parents(folder);
  if (!parents) return std::unexpected(parents.error());
  return ensure_root_dir(folder, 0755, nobody_else_writes);
}

base::Result<void> replace_by_copy(const fs::path& source, const fs::path& target) {
  OwnedFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return std::unexpected(base::IoError::from_errno(errno));
  auto temp = target;
  temp += ".tmp-" + base::to_hex(base::random_array<8>());
  OwnedFd to(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!to) return std::unexpected(base::IoError::from_errno(errno));
  auto copied = copy_into(from.get(), to.get());
  if (copied && ::fchown(to.get(), 0, 0) != 0) copied = fail("fchown");
  if (copied && ::fchmod(to.get(), 0755) != 0) copied = fail("fchmod");
  if (copied && ::fsync(to.get()) != 0) copied = fail("fsync");
  if (copied && ::rename(temp.c_str(), target.c_str()) != 0) copied = fail("rename");
  if (!copied) {
    ::unlink(temp.c_str());
    return copied;
  }
  OwnedFd parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) (void)::fsync(parent.get());
  return {};
}

void remove_owned_tree(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return;
  std::error_code ignored;
  if (S_ISLNK(st.st_mode)) {
    fs::remove(folder, ignored);
  } else if (check_owner(folder)) {
    // remove_all removes the links it meets, not what they point at.
    fs::remove_all(folder, ignored);
  }
}

void delete_on_reboot(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    (void)::rmdir(path.c_str());
  } else {
    (void)::unlink(path.c_str());
  }
}

}  // namespace platform
