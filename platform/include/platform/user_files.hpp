#pragma once

// Files that a process running as root keeps in, or reads from, another user's folders on that user's behalf
// (the autostart entry and the sound server's cookie of the user who elevated a program through pkexec).
// Nothing there may lead root elsewhere: every folder from the user's home down must be the user's own and is
// opened without following links, each step inside the folder found before it, and a file that is a link, not
// a regular file or not the user's is refused.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "platform/console_user.hpp"

namespace platform {

// `relative` (plain names below `user.home`, no "." or "..") written as write_file_atomic writes and given to
// the user; a missing folder on the way is made with mode 0700 and given to the user.
[[nodiscard]] base::Result<void> write_user_file(const UserRecord& user, const std::filesystem::path& relative,
                                                 std::string_view bytes, unsigned mode = 0600);
// Removes it; a file or folder that is not there is no error.
[[nodiscard]] base::Result<void> remove_user_file(const UserRecord& user, const std::filesystem::path& relative);
// Its contents, at most `limit` bytes.
[[nodiscard]] base::Result<std::string> read_user_file(const UserRecord& user, const std::filesystem::path& relative,
                                                       std::size_t limit);
// The contents of the file `path` when the file itself (not the folders on the way) is a regular file of `uid`'s
// and not a link, at most `limit` bytes.
[[nodiscard]] base::Result<std::string> read_owned_file(const std::filesystem::path& path, uid_t uid,
                                                        std::size_t limit);

}  // namespace platform
