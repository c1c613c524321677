// The caller's desktop handed to a program elevated through pkexec: the leading arguments, the checks both
// sides make against the caller's uid, and the environment the elevated program takes from them.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/fd_write.hpp"
#include "base/utf8.hpp"
#include "platform/elevation.hpp"
#include "platform/user_files.hpp"

namespace platform {

namespace {

std::optional<std::string> set_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_decimal(std::string_view text) {
  return !text.empty() && text.size() <= 9 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// ":N" or ":N.S", optionally after "unix": a display of this machine, reached through its socket.
bool is_local_display(std::string_view display) {
  if (display.starts_with("unix:")) display.remove_prefix(4);
  if (!display.starts_with(':')) return false;
  display.remove_prefix(1);
  const auto dot = display.find('.');
  if (dot == std::string_view::npos) return is_decimal(display);
  return is_decimal(display.substr(0, dot)) && is_decimal(display.substr(dot + 1));
}

base::Result<void> check_runtime_folder(const std::filesystem::path& given, uid_t uid, const DesktopRoots& roots) {
  const auto expected = roots.runtime_folders / std::to_string(uid);
  std::string path = given.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != expected.string()) {
    return base::io_fail(base::IoKind::InvalidInput,
                         fmt::format("the runtime folder {} is not {}", base::quoted_for_log(given.string()),
                                     base::quoted_for_log(expected.string())));
  }
  const OwnedFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return std::unexpected(base::IoError::from_errno(errno, base::quoted_for_log(path)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::io_fail(base::IoKind::PermissionDenied,
                         fmt::format("{} is not a private folder of uid {}", base::quoted_for_log(path), uid));
  }
  return {};
}

// A sealed copy of `bytes` that this process keeps open for its whole life, named by its path under /proc:
// every X or sound client of this process and of its children reads the very contents that were checked,
// whatever the caller does to the original afterwards, and nothing is left on disk.
base::Result<std::string> held_copy(const char* name, std::string_view bytes) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  auto written = base::write_all(fd, bytes);
  if (written && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    written = std::unexpected(base::IoError::from_errno(errno));
  }
  if (!written) {
    ::close(fd);
    return std::unexpected(written.error());
  }
  return fmt::format("/proc/{}/fd/{}", ::getpid(), fd);
}

}  // namespace

CallerDesktop own_desktop() {
  CallerDesktop desktop;
  desktop.display = set_variable("DISPLAY");
  if (auto xauthority = set_variable("XAUTHORITY")) {
    desktop.xauthority = std::move(*xauthority);
  } else if (auto home = set_variable("HOME")) {
    auto fallback = std::filesystem::path(*home) / ".Xauthority";
    struct stat st{};
    if (::lstat(fallback.c_str(), &st) == 0) desktop.xauthority = std::move(fallback);
  }
  if (auto runtime = set_variable("XDG_RUNTIME_DIR")) desktop.runtime = std::move(*runtime);
  return desktop;
}

std::vector<std::string> desktop_arguments(const CallerDesktop& desktop) {
  std::vector<std::string> args;
  if (desktop.display) args.insert(args.end(), {std::string(DISPLAY_ARGUMENT), *desktop.display});
  if (desktop.xauthority) args.insert(args.end(), {std::string(XAUTHORITY_ARGUMENT), desktop.xauthority->string()});
  if (desktop.runtime) args.insert(args.end(), {std::string(RUNTIME_ARGUMENT), desktop.runtime->string()});
  return args;
}

base::Result<std::optional<CallerDesktop>> take_desktop_arguments(std::vector<std::string>& args) {
  CallerDesktop desktop;
  std::size_t taken = 0;
  for (;;) {
    if (taken >= args.size()) break;
    const std::string& flag = args[taken];
    if (flag != DISPLAY_ARGUMENT && flag != XAUTHORITY_ARGUMENT && flag != RUNTIME_ARGUMENT) break;
    if (taken + 1 >= args.size()) {
      return base::io_fail(base::IoKind::InvalidInput, fmt::format("{} without its value", flag));
    }
    const std::string& value = args[taken + 1];
    bool repeated = false;
    if (flag == DISPLAY_ARGUMENT) {
      repeated = desktop.display.has_value();
      desktop.display = value;
    } else if (flag == XAUTHORITY_ARGUMENT) {
      repeated = desktop.xauthority.has_value();
      desktop.xauthority = value;
    } else {
      repeated = desktop.runtime.has_value();
      desktop.runtime = value;
    }
    if (repeated) return base::io_fail(base::IoKind::InvalidInput, fmt::format("{} given twice", flag));
    taken += 2;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(taken));
  if (taken == 0) return std::optional<CallerDesktop>();
  return std::optional<CallerDesktop>(std::move(desktop));
}

base::Result<CheckedDesktop> check_desktop(const CallerDesktop& desktop, uid_t uid, const DesktopRoots& roots) {
  CheckedDesktop checked;
  if (desktop.display) {
    if (!is_local_display(*desktop.display)) {
      return base::io_fail(base::IoKind::InvalidInput,
                           fmt::format("the display {} is not a local one", base::quoted_for_log(*desktop.display)));
    }
    checked.display = desktop.display;
  }
  if (desktop.xauthority) {
    if (!desktop.xauthority->is_absolute()) {
      return base::io_fail(base::IoKind::InvalidInput, fmt::format("the X authority file {} is not a whole path",
                                                                   base::quoted_for_log(desktop.xauthority->string())));
    }
    auto contents = read_owned_file(*desktop.xauthority, uid, DESKTOP_FILE_LIMIT);
    if (!contents) return std::unexpected(contents.error());
    checked.xauthority = std::move(*contents);
  }
  if (desktop.runtime) {
    auto own = check_runtime_folder(*desktop.runtime, uid, roots);
    if (!own) return std::unexpected(own.error());
    checked.runtime = roots.runtime_folders / std::to_string(uid);
  }
  return checked;
}

base::Result<std::optional<UserRecord>> pkexec_caller() {
  if (!process_is_elevated()) return std::optional<UserRecord>();
  const char* text = std::getenv(std::string(PKEXEC_UID_VARIABLE).c_str());
  if (text == nullptr) return std::optional<UserRecord>();
  const std::string_view value(text);
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    return base::io_fail(base::IoKind::InvalidInput,
                         fmt::format("{} {} is not a uid", PKEXEC_UID_VARIABLE, base::quoted_for_log(value)));
  }
  auto user = user_record(uid);
  if (!user) {
    return base::io_fail(base::IoKind::NotFound,
                         fmt::format("{} {} is no user of this machine", PKEXEC_UID_VARIABLE, uid));
  }
  return std::optional<UserRecord>(std::move(*user));
}

base::Result<void> take_caller_desktop(std::vector<std::string>& args, const DesktopRoots& roots) {
  auto taken = take_desktop_arguments(args);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return {};
  auto caller = pkexec_caller();
  if (!caller) return std::unexpected(caller.error());
  if (!*caller) {
    return base::io_fail(base::IoKind::PermissionDenied,
                         fmt::format("a desktop handed over outside pkexec: not root, or no {}", PKEXEC_UID_VARIABLE));
  }
  const UserRecord& user = **caller;
  auto checked = check_desktop(**taken, user.uid, roots);
  if (!checked) return std::unexpected(checked.error());

  std::vector<std::pair<const char*, std::string>> environment;
  if (checked->display) environment.emplace_back("DISPLAY", *checked->display);
  if (checked->xauthority) {
    auto copy = held_copy("Xauthority", *checked->xauthority);
    if (!copy) return std::unexpected(copy.error());
    environment.emplace_back("XAUTHORITY", std::move(*copy));
  }
  // The sound server by its socket, not the runtime folder itself: PulseAudio's client refuses a runtime
  // folder that is not its own user's, and other libraries would leave files of root's in the caller's.
  if (checked->runtime) {
    environment.emplace_back("PULSE_SERVER", "unix:" + (*checked->runtime / "pulse" / "native").string());
    // A server of the caller's lets root in only with the caller's cookie; without one (PipeWire keeps none)
    // nothing is handed on.
    if (auto cookie = read_user_file(user, PULSE_COOKIE_FILE, DESKTOP_FILE_LIMIT)) {
      auto copy = held_copy("pulse-cookie", *cookie);
      if (!copy) return std::unexpected(copy.error());
      environment.emplace_back("PULSE_COOKIE", std::move(*copy));
    }
  }
  for (const auto& [name, value] : environment) ::setenv(name, value.c_str(), 1);
  return {};
}

}  // namespace platform
