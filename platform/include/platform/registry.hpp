#pragma once

// The registry: hives of keys with typed values, keys and value names matched without regard to ASCII
// case (the first spelling is kept). Statuses are Windows error codes (win32_error.hpp).
//
// FileRegistry keeps each hive in one JSON file, changed under an exclusive lock by reading it, changing
// it and writing it back whole through the atomic write:
//   HKEY_LOCAL_MACHINE  /etc/vantreska/registry/hklm.json      (root-owned, 0644: other users may read)
//   HKEY_CURRENT_USER   ~/.config/vantreska/registry/hkcu.json (the user's own, 0600)
// A user who may not write the file or its folder gets ERROR_ACCESS_DENIED, as on Windows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "platform/win32_error.hpp"

namespace platform {

enum class Hive { LocalMachine, CurrentUser };

template <class T>
using RegResult = base::Result<T, Win32Status>;

class Registry {
 public:
  virtual ~Registry() = default;

  // REG_SZ, creating the key (and its parents) when missing.
  [[nodiscard]] virtual Win32Status set_string(Hive hive, std::string_view key, std::string_view name,
                                               std::string_view data) = 0;
  // REG_DWORD, creating the key when missing.
  [[nodiscard]] virtual Win32Status set_dword(Hive hive, std::string_view key, std::string_view name,
                                              std::uint32_t data) = 0;
  // A REG_SZ value whose size as Windows counts it ((UTF-16 units + 1) × 2 bytes) is at most `max_bytes`;
  // ERROR_MORE_DATA when larger, ERROR_UNSUPPORTED_TYPE for another type, ERROR_FILE_NOT_FOUND when the
  // key or value is missing.
  [[nodiscard]] virtual RegResult<std::string> get_string(Hive hive, std::string_view key, std::string_view name,
                                                          std::size_t max_bytes) const = 0;
  [[nodiscard]] virtual RegResult<std::uint32_t> get_dword(Hive hive, std::string_view key,
                                                           std::string_view name) const = 0;
  [[nodiscard]] virtual Win32Status delete_value(Hive hive, std::string_view key, std::string_view name) = 0;
  // The key with all its subkeys and values.
  [[nodiscard]] virtual Win32Status delete_tree(Hive hive, std::string_view key) = 0;
  // ERROR_SUCCESS when the key exists, ERROR_FILE_NOT_FOUND when not.
  [[nodiscard]] virtual Win32Status open_key(Hive hive, std::string_view key) const = 0;
};

// Bytes a REG_SZ of valid UTF-8 `text` takes: (UTF-16 units + 1) × 2.
std::size_t reg_sz_size(std::string_view text);

struct RegistryFiles {
  std::filesystem::path local_machine;
  std::filesystem::path current_user;
  // The system's files: the machine hive under /etc, the current user's under their home folder.
  static RegistryFiles system();
};

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(RegistryFiles files) : files_(std::move(files)) {}

  Win32Status set_string(Hive hive, std::string_view key, std::string_view name, std::string_view data) override;
  Win32Status set_dword(Hive hive, std::string_view key, std::string_view name, std::uint32_t data) override;
  RegResult<std::string> get_string(Hive hive, std::string_view key, std::string_view name,
                                    std::size_t max_bytes) const override;
  RegResult<std::uint32_t> get_dword(Hive hive, std::string_view key, std::string_view name) const override;
  Win32Status delete_value(Hive hive, std::string_view key, std::string_view name) override;
  Win32Status delete_tree(Hive hive, std::string_view key) override;
  Win32Status open_key(Hive hive, std::string_view key) const override;

  const std::filesystem::path& file_of(Hive hive) const;

 private:
  RegistryFiles files_;
};

// The registry of this machine and user.
Registry& system_registry();

}  // namespace platform
