#include "qx_host/elevated_restart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"
#include "host_services.hpp"
#include "host_shared.hpp"
#include "platform/atomic_file.hpp"
#include "platform/elevation.hpp"
#include "platform/user_files.hpp"
#include "qx_host/win_helpers.hpp"
#include "system_info.hpp"
#include "text_rules.hpp"
#include "texts.hpp"

namespace qx_host {

namespace {

constexpr char32_t NO_BREAK_SPACE = 0x00A0;

std::vector<std::string_view> split_on_colons(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t colon = text.find(':');
    pieces.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return pieces;
    text.remove_prefix(colon + 1);
  }
}

std::optional<proto::Bytes32> parse_token(std::string_view text) {
  proto::Bytes32 token{};
  const auto bytes = base::from_hex(text);
  if (!bytes || bytes->size() != token.size()) return std::nullopt;
  std::ranges::copy(*bytes, token.begin());
  return token;
}

// Plain digits only: from_chars takes no sign or space for an unsigned type.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_nine_ascii_digits(std::string_view text) {
  if (text.size() != SUPPORT_NUMBER_DIGITS) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Desktop Entry rules: every argument in double quotes with ", `, $ and \ escaped; then the string
// value's own escapes (\ doubled, line breaks and tabs as \n, \r, \t); % doubled as no field code.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      case '\t': value += "\\t"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

std::uint64_t unix_now() { return unix_now(std::chrono::system_clock::now()); }

std::uint64_t unix_now(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<std::string> parse_support_number(std::string_view text) {
  std::string digits;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = base::utf8_next(text, pos);
    if (!c) return std::nullopt;
    if (*c >= U'0' && *c <= U'9') {
      digits += static_cast<char>(*c);
    } else if (*c != U' ' && *c != U'-' && *c != NO_BREAK_SPACE) {
      return std::nullopt;
    }
  }
  if (digits.size() != SUPPORT_NUMBER_DIGITS) return std::nullopt;
  return digits;
}

std::optional<proto::ResumeTicket> parse_again_ticket(std::string_view text, std::uint64_t now) {
  const auto pieces = split_on_colons(text);
  auto number = parse_support_number(pieces[0]);
  if (!number || pieces.size() < 3) return std::nullopt;
  const auto token = parse_token(pieces[1]);
  const auto expiry = parse_decimal(pieces[2]);
  if (!token || !expiry || *expiry <= now) return std::nullopt;
  return proto::ResumeTicket{std::move(*number), *token};
}

std::string again_ticket_text(const proto::ResumeTicket& ticket, std::uint64_t expiry) {
  std::string text = ticket.number + ":";
  hex_lower(ticket.token, text);
  return text + ":" + std::to_string(expiry);
}

std::optional<std::string> again_argument(const HostShared& shared) {
  const auto* attended = std::get_if<mode::Attended>(&shared.mode);
  if (!attended) return std::nullopt;
  auto resume = shared.resume();
  if (!resume || !is_nine_ascii_digits(resume->number)) return std::nullopt;
  const std::uint64_t expiry = shared.services->now() + RESUME_TICKET_LIFETIME;
  return "--again " + again_ticket_text(*resume, expiry) + " " + attended->relaunch_args;
}

std::vector<std::string> split_parameters(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_argument = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (in_argument) args.push_back(std::exchange(current, {}));
      in_argument = false;
    } else {
      current += c;
      in_argument = true;
    }
  }
  if (in_argument) args.push_back(std::move(current));
  return args;
}

Elevator system_elevator() {
  return [](const std::filesystem::path& program, const std::vector<std::string>& args, bool wait) {
    platform::ElevationOptions options;
    options.desktop = platform::own_desktop();
    return platform::run_as_administrator(program, args, wait, options);
  };
}

base::Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
  return path;
}

TextResult<std::uint32_t> run_elevated(std::string_view parameters, bool wait) {
  return run_elevated(parameters, wait, system_elevator(), [] { return own_executable(); });
}

TextResult<std::uint32_t> run_elevated(std::string_view parameters, bool wait, const Elevator& elevate,
                                       const ExePathSource& own_exe) {
  auto exe = own_exe();
  if (!exe) return text_error(exe.error().text);
  auto started = elevate(*exe, split_parameters(parameters), wait);
  // Why it did not start is not shown: declined and failed read the same to the user.
  if (!started) return text_error(std::string(texts::ELEVATION_NOT_CONFIRMED));
  return *started;
}

void elevation_job(std::shared_ptr<HostShared> shared, proto::ViewerId viewer) {
  const auto argument = again_argument(*shared);
  if (!argument) return;
  const auto& services = *shared->services;
  auto started = run_elevated(*argument, false, services.elevate, services.own_exe);
  if (!started) {
    shared->send_notice(viewer, std::string(texts::ELEVATION_DECLINED));
    return;
  }
  shared->send_notice(viewer, std::string(texts::ELEVATION_STARTED));
  std::this_thread::sleep_for(services.elevation_quit_delay);
  shared->set_quit();
}

std::filesystem::path run_once_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config != nullptr && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".config";
  }
  return base / "autostart" / RUN_ONCE_FILE_NAME;
}

std::string run_once_entry(const std::vector<std::string>& argv) {
  std::string exec;
  for (const auto& arg : argv) {
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(arg);
  }
  return "[Desktop Entry]\nType=Application\nName=Vantreska\nNoDisplay=true\nExec=" + exec + "\n";
}

RunOnceEntry run_once_place() {
  // A caller that cannot be told leaves this process's own folder, as before pkexec had a say.
  auto caller = platform::pkexec_caller();
  if (caller && *caller) return std::move(**caller);
  return run_once_path();
}

void set_run_once(std::string_view data) { set_run_once(data, run_once_place()); }

void set_run_once(std::string_view data, const RunOnceEntry& entry) {
  const std::string text = run_once_entry(split_parameters(data));
  const auto write = base::Overload{
      [&](const std::filesystem::path& path) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        return platform::write_file_atomic(path, text);
      },
      [&](const platform::UserRecord& user) { return platform::write_user_file(user, RUN_ONCE_HOME_PATH, text); },
  };
  auto written = std::visit(write, entry);
  if (!written) base::log::warn(WIN_LOG_TARGET, texts::RUN_ONCE_FAILED, written.error().text);
}

void clear_run_once() { clear_run_once(run_once_place()); }

void clear_run_once(const RunOnceEntry& entry) {
  const auto remove = base::Overload{
      [](const std::filesystem::path& path) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
      },
      [](const platform::UserRecord& user) { (void)platform::remove_user_file(user, RUN_ONCE_HOME_PATH); },
  };
  std::visit(remove, entry);
}

}  // namespace qx_host
