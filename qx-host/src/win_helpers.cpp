#include "qx_host/win_helpers.hpp"

namespace qx_host {

std::string quote_arg(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c != '"') out += c;
  }
  out += '"';
  return out;
}

bool is_valid_setup_code(std::string_view text) {
  if (text.size() != SETUP_CODE_LENGTH) return false;
  for (const char c : text) {
    if (SETUP_CODE_ALPHABET.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::filesystem::path program_dir(platform::KnownFolder id, const std::filesystem::path& fallback,
                                  const FolderLookup& lookup) {
  auto folder = lookup(id);
  return (folder ? *folder : fallback) / PROGRAM_FOLDER_NAME;
}

std::filesystem::path program_files_dir() {
  using platform::KnownFolder;
  return program_dir(KnownFolder::ProgramFiles, platform::known_folder_fallback(KnownFolder::ProgramFiles));
}

std::filesystem::path data_dir() {
  using platform::KnownFolder;
  return program_dir(KnownFolder::ProgramData, platform::known_folder_fallback(KnownFolder::ProgramData));
}

TextResult<void> reg_set_string(platform::Registry& registry, platform::Hive hive, std::string_view subkey,
                                std::string_view name, std::string_view data) {
  const auto status = registry.set_string(hive, subkey, name, data);
  if (status != platform::ERROR_SUCCESS) return text_error(platform::win32_error_text(status));
  return {};
}

}  // namespace qx_host
