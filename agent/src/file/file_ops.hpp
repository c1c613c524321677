#pragma once

// The blocking file-system steps of uploads and downloads, each run as a job on the blocking pool, and
// the pure rules about target paths.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "file_error.hpp"
#include "proto/wire.hpp"

namespace agent {

// A descriptor closed when its last owner lets go; jobs hold it too, so an abandoned job still owns it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A target path taken apart as a path library would: trailing separators and "." components are
// ignored, and a last component ".." (or the root alone) has no file name. "/a/b/" is "b" in "/a".
struct TargetParts {
  std::optional<std::string> parent;  // absent for the root
  std::optional<std::string> file_name;
};
TargetParts split_target(std::string_view path);
// `parent` and `name` joined by one separator.
std::string join_path(std::string_view parent, std::string_view name);

// "{pid}-{n}" with a process-wide counter that starts at 1 and is never reused.
std::string partial_file_token();
// Most file systems allow names of 255 bytes; the folder's own limit is asked for where it can be.
inline constexpr std::size_t NAME_LIMIT = 255;
// "<file name>.<token>.pelloquarden-part". When that would pass `name_limit` bytes, the part taken from
// the file name is cut (never inside a UTF-8 sequence), so that the token and the suffix stay whole.
std::string partial_file_name(std::string_view file_name, std::string_view token, std::size_t name_limit = NAME_LIMIT);
// Beside the target: its folder joined with `partial_file_name` of its file name.
std::string partial_file_path(std::string_view target, std::string_view token, std::size_t name_limit = NAME_LIMIT);

// What stands at a path, following links; a failure to look counts as nothing.
enum class TargetState { Missing, Folder, Other };
TargetState probe_target(const std::string& path);

// The folder with every missing ancestor.
base::Result<void> create_folders(const std::string& path);

// Which file a descriptor or a name refers to.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// An upload's folder, opened once (following links, as the path was meant then), so that the partial
// file is created, moved and removed in that folder even if its path is later given to another one.
base::Result<UniqueFd> open_folder(const std::string& path);
// The longest name the folder takes; NAME_LIMIT when it cannot tell.
std::size_t folder_name_limit(int folder);

// The open partial file and which file it is.
struct CreatedFile {
  UniqueFd fd;
  FileId id;
};
// A new file `name` in `folder` that did not exist, never through a link (EEXIST when anything is there).
base::Result<CreatedFile> create_partial_file(int folder, const std::string& name);
base::Result<void> sync_file(int fd);
// Puts the written file, open as `fd` and named `partial` in `folder`, at `target` in the same folder,
// and never anything else: something swapped in at the partial name must not pass for the upload. Without
// `overwrite` the descriptor itself is linked at the target, which refuses an existing name (the error then
// has kind AlreadyExists), and the partial name goes once it is still the file. With it, the partial file is
// renamed over the target and what arrived there is checked to be the file; anything else is taken out
// again and the move fails with ENOENT, as it does when the file has no name left. The folder is flushed
// after the move. With `overwrite`, the file that was replaced comes back held open (empty when there was
// none): its data is freed when that is closed, not inside the move, which for a large file on tmpfs takes
// tens of milliseconds.
base::Result<UniqueFd> finalize_partial_file(int folder, const std::string& partial, const std::string& target,
                                             bool overwrite, int fd);
// Best effort: removes `name` of `folder` only while it is still the file `id`.
void remove_partial_file(int folder, const std::string& name, FileId id);

// A regular file opened for a download, and its length at that moment.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
// Never waits for a writer (a FIFO is refused, not opened for good); folders and other non-regular files
// are refused with Invalid.
FileResult<OpenedFile> open_for_download(const std::string& path);
// One read into `into`; 0 at the end of the file.
base::Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into);

}  // namespace agent
