#pragma once

// Where the relay is and who this PC is: the configuration (built in, or a --config file) and the device
// record `device.toml` of a registered PC.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "qx_host/text_result.hpp"

namespace qx_host {

inline constexpr std::string_view DEVICE_FILE_NAME = "device.toml";

struct Config {
  std::string server;       // "host:port", resolved by the relay connection
  std::string fingerprint;  // the relay certificate's pinned fingerprint
  bool operator==(const Config&) const = default;
};

using DeviceSecret = std::array<std::uint8_t, 32>;

// What the service reads back from `device.toml`.
struct DeviceRecord {
  Config config;  // as stored; the fingerprint is not re-checked here
  std::string id;
  DeviceSecret secret{};
  bool operator==(const DeviceRecord&) const = default;
};

// The built-in configuration, validated.
[[nodiscard]] TextResult<Config> default_config();
[[nodiscard]] TextResult<Config> read_config_file(const std::filesystem::path& path);
[[nodiscard]] TextResult<Config> parse_config(std::string_view text);
[[nodiscard]] TextResult<Config> validate_config(Config config);

// The exact text of `device.toml`: four `key = "value"` lines in the order server, fingerprint, id,
// secret. Fails only for text that TOML cannot hold (invalid UTF-8).
[[nodiscard]] TextResult<std::string> render_device_file(const Config& config, std::string_view id,
                                                         std::span<const std::uint8_t, 32> secret);
// Writes `folder`/device.toml atomically (mode 0600). The folder is not created.
[[nodiscard]] TextResult<void> write_device_file(const std::filesystem::path& folder, const Config& config,
                                                 std::string_view id, std::span<const std::uint8_t, 32> secret);

// `device.toml` in the data folder.
[[nodiscard]] TextResult<DeviceRecord> read_device_file();
[[nodiscard]] TextResult<DeviceRecord> read_device_file_at(const std::filesystem::path& path);
[[nodiscard]] TextResult<DeviceRecord> parse_device_file(std::string_view text, const std::filesystem::path& path);

// A TOML basic string holding `text` (valid UTF-8), quotes included.
std::string toml_basic_string(std::string_view text);

}  // namespace qx_host
