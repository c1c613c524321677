#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/utf8.hpp"
#include "file_texts.hpp"
#include "listing.hpp"

namespace agent {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

proto::DirEntry entry_from(std::string_view name, const struct stat& st, bool still_link) {
  proto::DirEntry entry;
  entry.name = base::utf8_lossy(name);
  entry.is_dir = S_ISDIR(st.st_mode) && !still_link;
  entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  entry.modified = listing_time(st.st_mtim.tv_sec);
  return entry;
}

}  // namespace

std::vector<proto::DirEntry> list_drive_roots() {
  struct stat st{};
  if (::stat("/", &st) != 0) return {};
  return {proto::DirEntry{"/", true, 0, 0}};
}

FileResult<ListingResult> list_directory(const std::string& path) {
  if (path.empty()) return ListingResult{list_drive_roots(), false};
  auto checked = check_absolute_path(path);
  if (!checked) return std::unexpected(std::move(checked.error()));

  std::unique_ptr<DIR, DirCloser> dir(::opendir(checked->c_str()));
  if (!dir) return std::unexpected(file_error_from_io(file_text::CANNOT_OPEN_FOLDER, base::IoError::from_errno(errno)));
  const int fd = ::dirfd(dir.get());

  ListingResult result;
  // readdir's errors end the enumeration, so an error that repeats cannot keep it going.
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile, or unreadable
    if (!listing_has_room(result.entries.size())) {
      result.truncated = true;
      break;
    }
    bool still_link = false;
    if (S_ISLNK(st.st_mode)) {
      struct stat target{};
      if (::fstatat(fd, item->d_name, &target, 0) == 0) {
        st = target;
      } else {
        still_link = true;
      }
    }
    result.entries.push_back(entry_from(name, st, still_link));
  }
  sort_listing(result.entries);
  return result;
}

}  // namespace agent
