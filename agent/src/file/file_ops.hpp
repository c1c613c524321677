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
  // Closes now; the close's own error is reported.
  base::Result<void> close();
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
// Beside the target: "<file name>.<token>.pelloquarden-part".
std::string partial_file_path(std::string_view target, std::string_view token);

// What stands at a path, following links; a failure to look counts as nothing.
enum class TargetState { Missing, Folder, Other };
TargetState probe_target(const std::string& path);

// The folder with every missing ancestor.
base::Result<void> create_folders(const std::string& path);
// A new file that did not exist, never through a link (EEXIST when anything is at that name).
base::Result<UniqueFd> create_partial_file(const std::string& path);
base::Result<void> sync_file(int fd);
// Moves the partial file to the target. Without `overwrite` an existing target is never replaced (the
// error then has kind AlreadyExists); the target's folder is flushed after the move.
base::Result<void> finalize_partial_file(const std::string& partial, const std::string& target, bool overwrite);
// Best effort: a partial file that cannot be removed stays.
void remove_partial_file(const std::string& path);

// A regular file opened for a download, and its length at that moment.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
// Never waits for a writer (a FIFO is refused, not opened for good); folders and other non-regular files
// are refused with Invalid.
FileResult<OpenedFile> open_for_download(const std::string& path);
// One read of up to `want` bytes; empty at the end of the file.
base::Result<proto::Bytes> read_some(int fd, std::size_t want);

}  // namespace agent
