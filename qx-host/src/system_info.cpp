#include "system_info.hpp"

#include <charconv>
#include <cstdlib>

#include "agent/server.hpp"
#include "base/utf8.hpp"
#include "platform/elevation.hpp"
#include "platform/network_interface.hpp"
#include "system_posix.hpp"

namespace qx_host {

namespace {

std::optional<std::string> usable(std::optional<std::string> v) {
  if (!v || v->empty() || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

std::optional<std::string> read_registry_string(const platform::Registry& registry, std::string_view name) {
  auto value = registry.get_string(platform::Hive::LocalMachine, CURRENT_VERSION_KEY, name, REGISTRY_STRING_UNITS * 2);
  if (!value) return std::nullopt;
  return base::utf8_lossy(*value);
}

std::string os_name(std::string_view product, const std::optional<std::string>& build) {
  const auto number = build ? parse_u32(*build) : std::nullopt;
  if (number && *number > 21999) return replace_all(std::string(product), "Windows 10", "Windows 11");
  return std::string(product);
}

std::optional<std::string> os_release_pretty_name(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view KEY = "PRETTY_NAME=";
    if (!line.starts_with(KEY)) continue;
    std::string_view value = line.substr(KEY.size());
    std::string out;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Inside double quotes, a backslash escapes the next character (os-release follows shell rules).
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
    } else {
      out = std::string(value);
    }
    if (!base::is_valid_utf8(out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

SystemSources system_sources() {
  SystemSources s;
  s.registry = &platform::system_registry();
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.host_name = platform::host_name;
  s.login_name = detail::effective_login_name;
  s.elevated = platform::process_is_elevated;
  s.mac = [] { return platform::mac_towards(); };
  return s;
}

void send_console_message(std::string_view title, std::string_view text, platform::ConsoleMessenger& messenger) {
  messenger.show(title, text);
}

proto::SystemInfo system_info() { return system_info(system_sources()); }

proto::SystemInfo system_info(const SystemSources& sources) {
  proto::SystemInfo info;
  const auto env = [&](const char* name) { return sources.env ? sources.env(name) : std::nullopt; };
  info.computer =
      agent::machine_label(env, sources.host_name ? sources.host_name : [] { return std::optional<std::string>(); });

  std::optional<std::string> product;
  std::optional<std::string> build;
  const bool has_windows_key =
      sources.registry &&
      sources.registry->open_key(platform::Hive::LocalMachine, CURRENT_VERSION_KEY) == platform::ERROR_SUCCESS;
  if (has_windows_key) {
    product = read_registry_string(*sources.registry, "ProductName");
    build = read_registry_string(*sources.registry, "CurrentBuild");
  } else if (auto text = detail::read_small_file(sources.os_release)) {
    // No Windows version key here: the distribution's own name stands in, with no build number.
    product = os_release_pretty_name(*text);
  }
  info.os = os_name(product.value_or(""), build);

  auto user = usable(env("USERNAME"));
  if (!user && sources.login_name) user = usable(sources.login_name());
  info.user = user.value_or("");

  info.elevated = sources.elevated ? sources.elevated() : false;
  if (sources.mac) info.mac = sources.mac();
  return info;
}

}  // namespace qx_host
