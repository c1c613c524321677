#pragma once

// Files an installer lays down as root: a protected folder, a program copied over a running one,
// deletions that would wait for a reboot on Windows. Paths are looked at themselves (lstat), never
// through a link.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.hpp"

namespace platform {

// True only when `path` itself is a folder (not a link to one) owned by root.
bool check_owner(const std::filesystem::path& path);

// "<name>-<16 lower-case hex digits>" for the 8 bytes.
std::string aside_name(std::string_view name, const std::array<std::uint8_t, 8>& bytes);

// What ensure_secure_dir did, for its caller's log.
struct SecureDirOutcome {
  std::optional<std::filesystem::path> moved_aside;  // where a path that failed check_owner went
};

// A folder only root can enter: whatever fails check_owner at `folder` is renamed aside (aside_name of
// the folder's name, same parent), then the folder is made with mode 0700, or, when a root-owned one is
// there, forced to 0700 and root's group, so that nothing else can read what goes into it.
[[nodiscard]] base::Result<SecureDirOutcome> ensure_secure_dir(const std::filesystem::path& folder);

// A folder only root can write, for a program that root runs: made as ensure_secure_dir makes its
// folder, with mode 0755, and a folder of root's that its group or others may write is renamed aside
// too, since it may hold what they put there. Missing folders above it are made root's, 0755.
[[nodiscard]] base::Result<SecureDirOutcome> ensure_program_dir(const std::filesystem::path& folder);

// Replaces `target` with a copy of `source` (root's, mode 0755) by writing "<target>.tmp-<hex>",
// flushing it and renaming it over the target: a program that is running cannot be written in place.
[[nodiscard]] base::Result<void> replace_by_copy(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);

// Removes `folder` with everything in it when check_owner holds; links inside are removed, never
// followed. A path that fails check_owner is left alone (a link there: the link alone is removed).
void remove_owned_tree(const std::filesystem::path& folder);

// A file, or an empty folder, that Windows would delete at the next reboot. Linux lets a running
// program's file go at once, so it is removed now; a failure is ignored.
void delete_on_reboot(const std::filesystem::path& path);

}  // namespace platform
