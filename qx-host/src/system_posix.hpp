#pragma once

// The few POSIX facts system_info reads, kept out of the portable rules.

#include <filesystem>
#include <optional>
#include <string>

namespace qx_host::detail {

// The login name of the effective user.
std::optional<std::string> effective_login_name();
// A small text file (at most 64 KiB), or none.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

}  // namespace qx_host::detail
