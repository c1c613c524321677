#pragma once

// Small shared rules: quoting one command-line argument, the setup-code alphabet, the program's folders
// and writing one registry text value.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "qx_host/text_result.hpp"

namespace qx_host {

inline constexpr std::string_view PROGRAM_FOLDER_NAME = "Vantreska";
inline constexpr std::size_t SETUP_CODE_LENGTH = 12;
inline constexpr std::string_view SETUP_CODE_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";

// Every double quote removed, the rest wrapped in double quotes; nothing else is escaped.
std::string quote_arg(std::string_view text);
// Exactly 12 bytes, each from the setup-code alphabet.
bool is_valid_setup_code(std::string_view text);

using FolderLookup = std::function<base::Result<std::filesystem::path>(platform::KnownFolder)>;

// The known folder (or `fallback` when it cannot be looked up) joined with "Vantreska".
std::filesystem::path program_dir(platform::KnownFolder id, const std::filesystem::path& fallback,
                                  const FolderLookup& lookup = platform::known_folder_path);
// The program folder (under Program Files) and the data folder (under ProgramData).
std::filesystem::path program_files_dir();
std::filesystem::path data_dir();

// A REG_SZ value, the key created when missing; a failure as "<message> (0x8007xxxx)".
[[nodiscard]] TextResult<void> reg_set_string(platform::Registry& registry, platform::Hive hive,
                                              std::string_view subkey, std::string_view name, std::string_view data);

}  // namespace qx_host
