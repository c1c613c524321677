#include "qx_host/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <span>

#include "base/hex.hpp"
#include "base/io_error.hpp"
#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "qx_host/win_helpers.hpp"
#include "text_rules.hpp"
#include "texts.hpp"
#include "tlsid/identity.hpp"

// Header-only and without exceptions in this one file: a parse failure is a value here.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
// toml++ 3.3 asserts that a key starts with a key character (`[,]`) just before it reports the same thing as
// a parse error; its release form, which the program ships, reports it. The asserts stay off in every build, so
// that the debug and sanitizer builds parse as the program does.
#define TOML_ASSERT(expr) static_assert(true)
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

// toml++ 3.3 runs into __builtin_unreachable for some non-ASCII characters wherever it checks for white
// space (a gap in its generated table), so non-ASCII text reaches it only inside the one document shape
// these records have: lines of `key = "string"`, blank lines and comments, every string well formed.
// Any other document with non-ASCII text is refused here; it would be refused later anyway, since TOML
// allows non-ASCII only in strings and comments and the records hold nothing but top-level strings.
class RecordShape {
 public:
  explicit RecordShape(std::string_view text) : t_(text) {}

  bool fits() {
    for (;;) {
      skip_blanks();
      if (i_ == t_.size()) return true;
      if (t_[i_] == '#' || t_[i_] == '\r' || t_[i_] == '\n') {
        if (!line_end()) return false;
        continue;
      }
      if (!key()) return false;
      skip_blanks();
      if (!take('=')) return false;
      skip_blanks();
      if (!string(true)) return false;
      if (!line_end()) return false;
    }
  }

 private:
  bool more() const { return i_ < t_.size(); }
  bool take(char c) {
    if (!more() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  void skip_blanks() {
    while (more() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  // Blanks, an optional comment, then a line feed (or CR LF) or the end.
  bool line_end() {
    skip_blanks();
    if (take('#')) {
      while (more() && t_[i_] != '\n') ++i_;
    }
    if (!more()) return true;
    (void)take('\r');
    return take('\n');
  }
  bool key() {
    if (more() && (t_[i_] == '"' || t_[i_] == '\'')) return string(false);
    const std::size_t start = i_;
    while (more() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_' || t_[i_] == '-')) ++i_;
    return i_ > start;
  }
  bool hex_digits(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k, ++i_) {
      if (!more() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
    }
    return true;
  }
  bool string(bool multi_line_allowed) {
    if (!more() || (t_[i_] != '"' && t_[i_] != '\'')) return false;
    const char q = t_[i_];
    const std::string q3(3, q);
    const bool multi = t_.substr(i_, 3) == q3;
    if (multi && !multi_line_allowed) return false;
    i_ += multi ? 3 : 1;
    while (more()) {
      if (multi ? t_.substr(i_, 3) == q3 : t_[i_] == q) {
        i_ += multi ? 3 : 1;
        for (int extra = 0; multi && extra < 2 && more() && t_[i_] == q; ++extra) ++i_;
        return true;
      }
      const char c = t_[i_];
      if (c == '\n' && !multi) return false;
      if (c != '\\' || q == '\'') {
        ++i_;
        continue;
      }
      ++i_;
      if (!more()) return false;
      const char e = t_[i_];
      if (std::string_view("btnfr\"\\").find(e) != std::string_view::npos) {
        ++i_;
      } else if (e == 'u' || e == 'U') {
        ++i_;
        if (!hex_digits(e == 'u' ? 4 : 8)) return false;
      } else if (multi && (e == ' ' || e == '\t' || e == '\r' || e == '\n')) {
        // A line-ending backslash: blanks, one line break, then any white space.
        skip_blanks();
        (void)take('\r');
        if (!take('\n')) return false;
        while (more() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
      } else {
        return false;
      }
    }
    return false;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

bool has_non_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> parse_string_record(
    std::string_view text, const std::array<std::string_view, N>& names) {
  if (has_non_ascii(text) && !RecordShape(text).fits()) {
    return std::unexpected(std::string("non-ASCII text outside a string, or a record that is not key = string lines"));
  }
  auto parsed = toml::parse(text);
  if (!parsed) return std::unexpected(toml_error_text(parsed.error()));
  return read_string_keys(parsed.table(), names);
}

constexpr std::array<std::string_view, 2> CONFIG_KEYS{"server", "fingerprint"};
constexpr std::array<std::string_view, 4> DEVICE_KEYS{"server", "fingerprint", "id", "secret"};

std::optional<DeviceSecret> decode_secret(std::string_view hex) {
  DeviceSecret secret{};
  const auto bytes = base::from_hex(hex);
  if (!bytes || bytes->size() != secret.size()) return std::nullopt;
  std::ranges::copy(*bytes, secret.begin());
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
  auto written = platform::write_file_atomic(folder / DEVICE_FILE_NAME, *text);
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
