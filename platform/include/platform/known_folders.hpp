#pragma once

// The system folders the program installs into: Program Files is /opt, ProgramData is /var/lib.

#include <filesystem>

#include "base/io_error.hpp"

namespace platform {

enum class KnownFolder { ProgramFiles, ProgramData };

// The folder, when it exists as a folder; otherwise the error of looking it up.
[[nodiscard]] base::Result<std::filesystem::path> known_folder_path(KnownFolder id);
// Where the folder is when it cannot be looked up.
std::filesystem::path known_folder_fallback(KnownFolder id);

}  // namespace platform
