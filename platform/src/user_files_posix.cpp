#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/user_files.hpp"

namespace platform {

namespace {

base::IoError not_owned(const std::filesystem::path& path, std::string_view what, uid_t uid) {
  return base::IoError{base::IoKind::PermissionDenied,
                       fmt::format("{} is not a {} of uid {}", base::quoted_for_log(path.string()), what, uid)};
}

base::IoError failed(int err, const std::filesystem::path& path) {
  return base::IoError::from_errno(err, base::quoted_for_log(path.string()));
}

// The folder open as `fd` (found at `path`) when it is a folder of `uid`'s; a link opened as itself is none.
base::Result<void> check_folder(int fd, const std::filesystem::path& path, uid_t uid) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(failed(errno, path));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return std::unexpected(not_owned(path, "folder", uid));
  return {};
}

// The plain names of `relative`, or an error for anything that could leave the folder it starts in.
base::Result<std::vector<std::string>> plain_names(const std::filesystem::path& relative) {
  std::vector<std::string> names;
  for (const auto& part : relative) names.push_back(part.string());
  const bool plain = !relative.is_absolute() && !names.empty() && std::ranges::none_of(names, [](const auto& n) {
    return n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos;
  });
  if (!plain) {
    return base::io_fail(base::IoKind::InvalidInput,
                         fmt::format("{} is not a plain path", base::quoted_for_log(relative.string())));
  }
  return names;
}

struct Folder {
  OwnedFd fd;
  std::filesystem::path path;
};

// The folder that holds `names.back()`: the user's home, then each name but the last inside the folder before
// it, opened as a path without following a link. A missing one is made when `create` is set, else NotFound.
base::Result<Folder> open_folders(const UserRecord& user, const std::vector<std::string>& names, bool create) {
  Folder folder{OwnedFd(::open(user.home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), user.home};
  if (!folder.fd) return std::unexpected(failed(errno, folder.path));
  if (auto own = check_folder(folder.fd.get(), folder.path, user.uid); !own) return std::unexpected(own.error());
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const char* name = names[i].c_str();
    auto path = folder.path / names[i];
    bool made = false;
    if (create) {
      if (::mkdirat(folder.fd.get(), name, 0700) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return std::unexpected(failed(errno, path));
      }
    }
    OwnedFd next(::openat(folder.fd.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(failed(errno, path));
    if (made) {
      struct stat st{};
      // Only the folder made here is given away, and only while it is still ours.
      if (::fstat(next.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && st.st_uid != user.uid &&
          ::fchownat(next.get(), "", user.uid, user.gid, AT_EMPTY_PATH) != 0) {
        return std::unexpected(failed(errno, path));
      }
    }
    if (auto own = check_folder(next.get(), path, user.uid); !own) return std::unexpected(own.error());
    folder = Folder{std::move(next), std::move(path)};
  }
  return folder;
}

// The file that `open` gave (`err` its errno when it failed), when it is a regular file of `uid`'s of at most
// `limit` bytes.
base::Result<std::string> read_owned(OwnedFd fd, int err, const std::filesystem::path& path, uid_t uid,
                                     std::size_t limit) {
  if (!fd) {
    if (err == ELOOP) return std::unexpected(not_owned(path, "regular file", uid));
    return std::unexpected(failed(err, path));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failed(errno, path));
  if (!S_ISREG(st.st_mode) || st.st_uid != uid) return std::unexpected(not_owned(path, "regular file", uid));
  auto bytes = read_fd(fd.get(), limit);
  if (!bytes) return std::unexpected(failed(bytes.error(), path));
  return std::move(*bytes);
}

// O_NONBLOCK: a FIFO planted there must not hold the read up; it is refused as not a regular file.
constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

base::Result<void> write_user_file(const UserRecord& user, const std::filesystem::path& relative,
                                   std::string_view bytes, unsigned mode) {
  auto names = plain_names(relative);
  if (!names) return std::unexpected(names.error());
  auto folder = open_folders(user, *names, true);
  if (!folder) return std::unexpected(folder.error());
  const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return write_file_atomic_at(folder->fd.get(), names->back(), data, mode, FileOwner{user.uid, user.gid});
}

base::Result<void> remove_user_file(const UserRecord& user, const std::filesystem::path& relative) {
  auto names = plain_names(relative);
  if (!names) return std::unexpected(names.error());
  auto folder = open_folders(user, *names, false);
  if (!folder) {
    if (folder.error().kind == base::IoKind::NotFound) return {};
    return std::unexpected(folder.error());
  }
  if (::unlinkat(folder->fd.get(), names->back().c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(failed(errno, folder->path / names->back()));
  }
  return {};
}

base::Result<std::string> read_user_file(const UserRecord& user, const std::filesystem::path& relative,
                                         std::size_t limit) {
  auto names = plain_names(relative);
  if (!names) return std::unexpected(names.error());
  auto folder = open_folders(user, *names, false);
  if (!folder) return std::unexpected(folder.error());
  OwnedFd fd(::openat(folder->fd.get(), names->back().c_str(), READ_FLAGS));
  const int err = errno;
  return read_owned(std::move(fd), err, folder->path / names->back(), user.uid, limit);
}

base::Result<std::string> read_owned_file(const std::filesystem::path& path, uid_t uid, std::size_t limit) {
  OwnedFd fd(::open(path.c_str(), READ_FLAGS));
  const int err = errno;
  return read_owned(std::move(fd), err, path, uid, limit);
}

}  // namespace platform
