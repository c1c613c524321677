#include "qx_host/config.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>

#include "base/io_error.hpp"
#include "base/utf8.hpp"
#include "platform/file_read.hpp"
#include "qx_host/text_rules.hpp"
#include "qx_host/texts.hpp"
#include "qx_host/win_helpers.hpp"
#include "tlsid/atomic_file.hpp"
#include "tlsid/identity.hpp"

// Header-only and without exceptions in this one file: a parse failure is a value here.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#ifndef VANTRESKA_DEFAULT_SERVER
#error "VANTRESKA_DEFAULT_SERVER is set by the build"
#endif
#ifndef VANTRESKA_DEFAULT_FINGERPRINT
#error "VANTRESKA_DEFAULT_FINGERPRINT is set by the build"
#endif

namespace qx_host {

namespace {

// The bytes of a file, or why they could not be read (the system's text; invalid UTF-8 counts as a read
// failure, since the text never reaches the parser).
struct ReadFailure {
  int err = 0;  // errno, 0 for invalid UTF-8
  std::string text;
};

std::expected<std::string, ReadFailure> read_text_file(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(ReadFailure{bytes.error(), base::os_error_text(bytes.error())});
  if (!base::is_valid_utf8(*bytes)) return std::unexpected(ReadFailure{0, std::string(texts::NOT_UTF8)});
  return std::move(*bytes);
}

std::string toml_error_text(const toml::parse_error& e) {
  const auto& at = e.source().begin;
  return fmt::format("{} at line {} column {}", e.description(), at.line, at.column);
}

// Reads exactly `names` as string keys of the top-level table.
template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> read_string_keys(const toml::table& table,
                                                                        const std::array<std::string_view, N>& names) {
  for (const auto& [key, node] : table) {
    bool known = false;
    for (const auto name : names) known = known || key.str() == name;
    if (!known) {
      std::string expected;
      for (std::size_t i = 0; i < N; ++i) {
        expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == N ? " or " : ", "), names[i]);
      }
      return std::unexpected(fmt::format("unknown field `{}`, expected {}", key.str(), expected));
    }
  }
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    const toml::node* node = table.get(names[i]);
    if (!node) return std::unexpected(fmt::format("missing field `{}`", names[i]));
    const auto* text = node->as_string();
    if (!text) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", names[i]));
    values[i] = text->get();
  }
  return values;
}

template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> parse_string_record(
    std::string_view text, const std::array<std::string_view, N>& names) {
  auto parsed = toml::parse(text);
  if (!parsed) return std::unexpected(toml_error_text(parsed.error()));
  return read_string_keys(parsed.table(), names);
}

constexpr std::array<std::string_view, 2> CONFIG_KEYS{"server", "fingerprint"};
constexpr std::array<std::string_view, 4> DEVICE_KEYS{"server", "fingerprint", "id", "secret"};

std::optional<DeviceSecret> decode_secret(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  DeviceSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    secret[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return secret;
}

}  // namespace

TextResult<Config> default_config() {
  return validate_config(Config{VANTRESKA_DEFAULT_SERVER, VANTRESKA_DEFAULT_FINGERPRINT});
}

TextResult<Config> read_config_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    if (text.error().err == ENOENT) return text_error(std::string(texts::CONFIG_MISSING));
    return text_error(fmt::format(texts::CONFIG_UNREADABLE, text.error().text));
  }
  return parse_config(*text);
}

TextResult<Config> parse_config(std::string_view text) {
  auto values = parse_string_record(text, CONFIG_KEYS);
  if (!values) return text_error(fmt::format(texts::CONFIG_INVALID, values.error()));
  return validate_config(Config{std::move((*values)[0]), std::move((*values)[1])});
}

TextResult<Config> validate_config(Config config) {
  if (!tlsid::is_fingerprint(config.fingerprint)) return text_error(std::string(texts::CONFIG_BAD_FINGERPRINT));
  return config;
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // TOML allows no other C0 control and no DEL in a basic string; bytes from 0x80 are UTF-8 and stay.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

TextResult<std::string> render_device_file(const Config& config, std::string_view id,
                                           std::span<const std::uint8_t, 32> secret) {
  std::string secret_hex;
  hex_lower(secret, secret_hex);
  const std::array<std::string_view, 4> values{config.server, config.fingerprint, id, secret_hex};
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!base::is_valid_utf8(values[i])) return text_error(fmt::format("`{}` is not valid UTF-8", DEVICE_KEYS[i]));
    out += fmt::format("{} = {}\n", DEVICE_KEYS[i], toml_basic_string(values[i]));
  }
  return out;
}

TextResult<void> write_device_file(const std::filesystem::path& folder, const Config& config, std::string_view id,
                                   std::span<const std::uint8_t, 32> secret) {
  auto text = render_device_file(config, id, secret);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = tlsid::write_file_atomic(folder / DEVICE_FILE_NAME, *text);
  if (!written) return text_error(std::move(written.error().text));
  return {};
}

TextResult<DeviceRecord> read_device_file() { return read_device_file_at(data_dir() / DEVICE_FILE_NAME); }

TextResult<DeviceRecord> read_device_file_at(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return text_error(fmt::format(texts::DEVICE_FILE_ERROR, path.string(), text.error().text));
  return parse_device_file(*text, path);
}

TextResult<DeviceRecord> parse_device_file(std::string_view text, const std::filesystem::path& path) {
  auto values = parse_string_record(text, DEVICE_KEYS);
  if (!values) return text_error(fmt::format(texts::DEVICE_FILE_ERROR, path.string(), values.error()));
  auto secret = decode_secret((*values)[3]);
  if (!secret) return text_error(std::string(texts::DEVICE_BAD_SECRET));
  return DeviceRecord{Config{std::move((*values)[0]), std::move((*values)[1])}, std::move((*values)[2]), *secret};
}

}  // namespace qx_host
