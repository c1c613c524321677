#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/io_error.hpp"

namespace platform {

// The temporary file a write of `target` goes through: the file name with ".tmp" appended, same folder.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces `target` as a whole or not at all: writes "<name>.tmp" (created fresh with mode `mode`, set on
// its descriptor, after removing whatever file or link was there, never through a link), flushes it,
// renames it over the target and flushes the folder. The target itself is never opened for writing nor
// changed by path afterwards. On failure the temporary file is removed and the failing step's error is
// returned.
[[nodiscard]] base::Result<void> write_file_atomic(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes, unsigned mode = 0600);
[[nodiscard]] base::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                   unsigned mode = 0600);

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The same for `name` (a plain file name) inside the folder open as the descriptor `folder`: nothing is looked up
// by path, so a folder renamed or linked in meanwhile cannot redirect the write. With `owner`, the new file is
// given to that user and group before anything is written to it.
[[nodiscard]] base::Result<void> write_file_atomic_at(int folder, std::string_view name,
                                                      std::span<const std::uint8_t> bytes, unsigned mode = 0600,
                                                      std::optional<FileOwner> owner = std::nullopt);

}  // namespace platform
