#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "file_ops.hpp"
#include "file_texts.hpp"

namespace agent {

namespace {

std::atomic<std::uint64_t> partial_counter{0};

base::IoError last_error() { return base::IoError::from_errno(errno); }

// The move has happened by then; flushing the folder entry is best effort.
void sync_folder(int folder) {
  // The folder is held by path only (O_PATH), which cannot be flushed; its "." can.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// What stands at `name` of `folder` itself (a link is not followed).
std::optional<struct stat> stat_at(int folder, const std::string& name) {
  struct stat st{};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// Whether `name` of `folder` is the file `id`.
bool still_ours(int folder, const std::string& name, FileId id) {
  const auto st = stat_at(folder, name);
  return st && S_ISREG(st->st_mode) && id_of(*st) == id;
}

// Links the open file `fd` at `name` of `folder`: 0, or the errno (EEXIST when anything stands there,
// ENOENT when the file has no name left). Nothing here goes by the partial file's name, so nothing put at
// that name can come in.
int link_open_file(int fd, int folder, const std::string& name) {
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Kernels before 6.10 refuse an empty path without CAP_DAC_READ_SEARCH (with ENOENT); the descriptor's
  // entry in /proc is a link to the same open file, which AT_SYMLINK_FOLLOW takes.
  const auto self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Renames `partial` onto `target` (with the flags of renameat2) and then makes sure that what arrived is
// the file `id`: between any look at the partial name and the rename, the name can be given to something
// else. What came in instead (a link, another file, an empty folder) is taken out again, and the move
// fails with ENOENT, as the written file is not where it was.
base::Result<void> rename_and_check(int folder, const std::string& partial, const std::string& target, unsigned flags,
                                    FileId id) {
  // Nothing is moved when the name is plainly not the written file any more.
  if (!still_ours(folder, partial, id)) return std::unexpected(base::IoError::from_errno(ENOENT));
  if (::renameat2(folder, partial.c_str(), folder, target.c_str(), flags) != 0) return std::unexpected(last_error());
  const auto arrived = stat_at(folder, target);
  if (arrived && S_ISREG(arrived->st_mode) && id_of(*arrived) == id) return {};
  if (arrived) ::unlinkat(folder, target.c_str(), S_ISDIR(arrived->st_mode) ? AT_REMOVEDIR : 0);
  return std::unexpected(base::IoError::from_errno(ENOENT));
}

// Cut where no UTF-8 sequence is split: never just before a continuation byte.
std::size_t utf8_cut(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

TargetParts split_target(std::string_view path) {
  std::vector<std::string_view> parts;
  const bool absolute = !path.empty() && path.front() == '/';
  for (std::size_t at = 0; at <= path.size();) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  TargetParts out;
  if (parts.empty()) {
    if (!absolute) out.parent = "";
    return out;
  }
  if (parts.back() != "..") out.file_name = std::string(parts.back());
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent = join_path(parent, parts[i]);
  out.parent = std::move(parent);
  return out;
}

std::string join_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string partial_file_token() {
  const auto n = partial_counter.fetch_add(1) + 1;
  return std::to_string(::getpid()) + "-" + std::to_string(n);
}

std::string partial_file_name(std::string_view file_name, std::string_view token, std::size_t name_limit) {
  std::string tail = ".";
  tail += token;
  tail += file_text::PARTIAL_SUFFIX;
  const std::size_t room = name_limit > tail.size() ? name_limit - tail.size() : 0;
  std::string name(file_name.substr(0, file_name.size() > room ? utf8_cut(file_name, room) : file_name.size()));
  return name + tail;
}

std::string partial_file_path(std::string_view target, std::string_view token, std::size_t name_limit) {
  const auto parts = split_target(target);
  return join_path(parts.parent.value_or("/"), partial_file_name(parts.file_name.value_or(""), token, name_limit));
}

TargetState probe_target(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return TargetState::Missing;
  return S_ISDIR(st.st_mode) ? TargetState::Folder : TargetState::Other;
}

base::Result<void> create_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
  return {};
}

base::Result<UniqueFd> open_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::size_t folder_name_limit(int folder) {
  const long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_LIMIT;
}

base::Result<CreatedFile> create_partial_file(int folder, const std::string& name) {
  UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    auto error = last_error();
    ::unlinkat(folder, name.c_str(), 0);
    return std::unexpected(std::move(error));
  }
  return CreatedFile{std::move(fd), id_of(st)};
}

base::Result<void> sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

base::Result<UniqueFd> finalize_partial_file(int folder, const std::string& partial, const std::string& target,
                                             bool overwrite, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  const auto id = id_of(st);
  UniqueFd replaced;
  if (overwrite) {
    // Only a reference to what stands there, whatever it is (a link is not followed); none when nothing does.
    replaced = UniqueFd(::openat(folder, target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    auto moved = rename_and_check(folder, partial, target, 0, id);
    if (!moved) return std::unexpected(std::move(moved.error()));
  } else {
    const int linked = link_open_file(fd, folder, target);
    if (linked == EPERM) {
      // A file system without hard links (FAT): a rename that refuses an existing target, checked afterwards.
      auto moved = rename_and_check(folder, partial, target, RENAME_NOREPLACE, id);
      if (!moved) return std::unexpected(std::move(moved.error()));
    } else if (linked != 0) {
      return std::unexpected(base::IoError::from_errno(linked));
    } else {
      remove_partial_file(folder, partial, id);
    }
  }
  sync_folder(folder);
  return replaced;
}

void remove_partial_file(int folder, const std::string& name, FileId id) {
  if (still_ours(folder, name, id)) ::unlinkat(folder, name.c_str(), 0);
}

FileResult<OpenedFile> open_for_download(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return file_fail(FileErrorCode::Invalid, file_text::FOLDER_NOT_DOWNLOADABLE);
  }
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and nothing could cancel that.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(file_error_from_io(file_text::CANNOT_OPEN, last_error()));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error_from_io(file_text::CANNOT_OPEN, last_error()));
  if (S_ISDIR(st.st_mode)) return file_fail(FileErrorCode::Invalid, file_text::FOLDER_NOT_DOWNLOADABLE);
  if (!S_ISREG(st.st_mode)) return file_fail(FileErrorCode::Invalid, file_text::NOT_REGULAR_FILE);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(file_error_from_io(file_text::CANNOT_OPEN, last_error()));
  }
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

base::Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    return static_cast<std::size_t>(n);
  }
}

}  // namespace agent
