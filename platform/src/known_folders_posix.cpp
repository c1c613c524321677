#include <sys/stat.h>

#include <cerrno>

#include "platform/known_folders.hpp"

namespace platform {

std::filesystem::path known_folder_fallback(KnownFolder id) {
  switch (id) {
    case KnownFolder::ProgramFiles: return "/opt";
    case KnownFolder::ProgramData: return "/var/lib";
  }
  return "/var/lib";
}

base::Result<std::filesystem::path> known_folder_path(KnownFolder id) {
  auto path = known_folder_fallback(id);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::IoError::from_errno(ENOTDIR));
  return path;
}

}  // namespace platform
