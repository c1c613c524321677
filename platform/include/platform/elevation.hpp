#pragma once

// Administrator rights: this process has them when its effective user is root; another program gets them
// through pkexec, which asks the user, or directly when this process already has them. Programs start
// with an argument vector, never through a shell.
//
// pkexec passes almost nothing of the caller's environment on (SHELL, LANG, LINGUAS, LANGUAGE, LC_*, TERM and
// COLORTERM; HOME, USER and LOGNAME become root's, PATH a fixed list, PKEXEC_UID the caller's uid; DISPLAY and
// XAUTHORITY only for an action whose installed policy allows it, the runtime folder never). So the caller's
// desktop travels as leading arguments before the program's own, and the elevated program takes from them only
// what belongs to the user PKEXEC_UID names: a local display, an X authority file of that user's, and the
// runtime folder /run/user/<uid> of that user's, where the sound server listens.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "platform/console_user.hpp"

namespace platform {

// True when the process runs with administrator rights: its effective user is root.
bool process_is_elevated();

inline constexpr std::string_view PKEXEC_PATH = "/usr/bin/pkexec";
// pkexec's own exit codes: the user dismissed or failed the authentication (126), or pkexec could not
// start the program (127).
inline constexpr int PKEXEC_DECLINED = 126;
inline constexpr int PKEXEC_FAILED = 127;

inline constexpr std::string_view PKEXEC_UID_VARIABLE = "PKEXEC_UID";
// The leading arguments that hand the caller's desktop over, each followed by its value.
inline constexpr std::string_view DISPLAY_ARGUMENT = "--caller-display";
inline constexpr std::string_view XAUTHORITY_ARGUMENT = "--caller-xauthority";
inline constexpr std::string_view RUNTIME_ARGUMENT = "--caller-runtime-dir";
// An X authority file or a sound server cookie larger than this is refused.
inline constexpr std::size_t DESKTOP_FILE_LIMIT = 1 << 20;
// The sound server's cookie below the user's home, where PulseAudio keeps it (PipeWire's server has none).
inline constexpr std::string_view PULSE_COOKIE_FILE = ".config/pulse/cookie";

// A desktop as its user's processes see it.
struct CallerDesktop {
  std::optional<std::string> display;
  std::optional<std::filesystem::path> xauthority;
  std::optional<std::filesystem::path> runtime;
  bool operator==(const CallerDesktop&) const = default;
};

// Where the checks look for the runtime folders; tests point it into a folder of their own.
struct DesktopRoots {
  std::filesystem::path runtime_folders{"/run/user"};
};

// The parts of a desktop that passed the checks: the display, the X authority file's contents (read through
// the descriptor that was checked) and the runtime folder.
struct CheckedDesktop {
  std::optional<std::string> display;
  std::optional<std::string> xauthority;
  std::optional<std::filesystem::path> runtime;
};

// This process's desktop: DISPLAY, XAUTHORITY (else ~/.Xauthority when there is one, as the X library takes
// it) and XDG_RUNTIME_DIR, each when it is set and not empty.
CallerDesktop own_desktop();
// The leading arguments for `desktop`.
std::vector<std::string> desktop_arguments(const CallerDesktop& desktop);
// Takes the leading desktop arguments off `args`: none when there are none; an error for one without its
// value or given twice.
[[nodiscard]] base::Result<std::optional<CallerDesktop>> take_desktop_arguments(std::vector<std::string>& args);

// Each part of `desktop` when it is `uid`'s: the display a local one (":N" or ":N.S"), the X authority file a
// regular file of `uid`'s and not a link, the runtime folder exactly <runtime_folders>/<uid>, a folder of
// `uid`'s that nobody else may write. The first part that is not is the error.
[[nodiscard]] base::Result<CheckedDesktop> check_desktop(const CallerDesktop& desktop, uid_t uid,
                                                         const DesktopRoots& roots = {});

// The user who asked pkexec for this process: PKEXEC_UID's passwd entry when this process runs as root and
// PKEXEC_UID is set. None when it is not; an error when PKEXEC_UID is no uid of this machine.
[[nodiscard]] base::Result<std::optional<UserRecord>> pkexec_caller();

// For a program started through pkexec: takes the leading desktop arguments off `args` and makes this
// process reach that desktop when every part is the caller's (check_desktop against PKEXEC_UID): DISPLAY;
// XAUTHORITY, a copy this process holds of the checked file; PULSE_SERVER, the socket in the checked runtime
// folder, and PULSE_COOKIE, a copy of the caller's cookie when they have one. Nothing without desktop
// arguments; an error, changing nothing, for desktop arguments in a process that pkexec did not start as
// root or for any part that is not the caller's. Call it before any thread starts: it sets the environment.
[[nodiscard]] base::Result<void> take_caller_desktop(std::vector<std::string>& args, const DesktopRoots& roots = {});

struct ElevationOptions {
  std::filesystem::path pkexec{PKEXEC_PATH};
  std::optional<bool> elevated;        // whether this process already is; process_is_elevated() when none
  std::chrono::milliseconds poll{20};  // how often a start without waiting looks at pkexec
  // The desktop handed to a program started through pkexec, in leading arguments, after the checks the
  // program will make: a display or X authority file that fails them fails the start; a runtime folder that
  // fails them is left out (the program then has no sound, but it still shows).
  std::optional<CallerDesktop> desktop;
  DesktopRoots roots;
};

// Starts `program` with `args` (after argv[0]) with administrator rights in a session of its own.
// With `wait`: the program's exit code once it ends. Without: 0 as soon as the program itself runs —
// through pkexec that is when pkexec has replaced itself with it (its command name changes), so a
// decline is still seen as pkexec's own exit; the program is then left running and reaped when it
// ends. Through pkexec, the desktop arguments of `options.desktop` come before `args`. Errors: a start that
// failed, a desktop the program would refuse (before pkexec asks), and pkexec's 126 and 127 (kind
// PermissionDenied for a decline). Blocks while the user is asked.
[[nodiscard]] std::expected<std::uint32_t, base::IoError> run_as_administrator(const std::filesystem::path& program,
                                                                               const std::vector<std::string>& args,
                                                                               bool wait,
                                                                               const ElevationOptions& options = {});

}  // namespace platform
