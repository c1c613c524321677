#pragma once

// Coming back with the same support number: the resume ticket that a restarted program receives with
// --again, the elevated restart after the customer agreed, the entry that starts the program once more
// after a reboot, and starting this program with administrator rights.
//
// Ticket text: "<nine digits>:<64 lower-case hex of the token>:<expiry, seconds since 1970>".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "platform/console_user.hpp"
#include "proto/link_msg.hpp"
#include "qx_host/text_result.hpp"

namespace qx_host {

class HostShared;

inline constexpr std::uint64_t RESUME_TICKET_LIFETIME = 3600;  // seconds
inline constexpr std::chrono::milliseconds ELEVATION_QUIT_DELAY{500};
inline constexpr std::size_t SUPPORT_NUMBER_DIGITS = 9;
// The entry in the user's autostart folder that starts the program once after the next log-in.
inline constexpr std::string_view RUN_ONCE_FILE_NAME = "vantreska-again.desktop";

// Whole seconds since 1970-01-01 UTC; 0 for a clock before that.
std::uint64_t unix_now();
std::uint64_t unix_now(std::chrono::system_clock::time_point now);

// Nine ASCII digits, written with or without spaces, hyphens or no-break spaces between them.
std::optional<std::string> parse_support_number(std::string_view text);
// The ticket of a --again argument, when it is well formed and its expiry is later than `now`.
// Pieces after the third ":" are ignored.
std::optional<proto::ResumeTicket> parse_again_ticket(std::string_view text, std::uint64_t now);
// The ticket text for `ticket` expiring at `expiry`.
std::string again_ticket_text(const proto::ResumeTicket& ticket, std::uint64_t expiry);

// "--again <ticket> <relaunch_args>" with an expiry an hour from now (it ends in a space when
// relaunch_args is empty). None in service mode, before the first Assigned, and when the stored number
// is not exactly nine ASCII digits: the text goes on an elevated command line.
std::optional<std::string> again_argument(const HostShared& shared);

// Splits a parameter text as quote_arg writes it: white space separates arguments outside double
// quotes, a double quote opens or closes a quoted part and is dropped; nothing else is special.
std::vector<std::string> split_parameters(std::string_view text);

// Starts `program` with `args` with administrator rights; the exit code when `wait`, else 0.
using Elevator = std::function<std::expected<std::uint32_t, base::IoError>(
    const std::filesystem::path& program, const std::vector<std::string>& args, bool wait)>;
// pkexec, handing this process's desktop over so that the program shows and sounds where this one does, or a
// direct start when this process already runs as root.
Elevator system_elevator();
using ExePathSource = std::function<base::Result<std::filesystem::path>()>;
// The running executable's full path.
base::Result<std::filesystem::path> own_executable();

// Starts this program again with administrator rights and `parameters` (split with split_parameters,
// never through a shell). With `wait` its exit code, else 0 once it runs. An unknown own path fails
// with its error text; a declined or failed elevation with "관리자 확인을 받지 못했습니다.". Blocking.
[[nodiscard]] TextResult<std::uint32_t> run_elevated(std::string_view parameters, bool wait);
[[nodiscard]] TextResult<std::uint32_t> run_elevated(std::string_view parameters, bool wait, const Elevator& elevate,
                                                     const ExePathSource& own_exe);

// The blocking job after the customer agreed to an Elevate request: starts the program elevated with
// again_argument, tells the viewer the outcome and, when it started, asks the window to close (quit)
// after ELEVATION_QUIT_DELAY. Does nothing without an again_argument.
void elevation_job(std::shared_ptr<HostShared> shared, proto::ViewerId viewer);

// ~/.config/autostart/vantreska-again.desktop (under $XDG_CONFIG_HOME when that is set).
std::filesystem::path run_once_path();
// The entry below the home of the user it belongs to.
inline constexpr std::string_view RUN_ONCE_HOME_PATH = ".config/autostart/vantreska-again.desktop";
// Where the autostart entry goes: a file of this process's user, or, for a program that pkexec elevated, the
// entry in the home of the user who asked for it (root's own would never run at that user's log-in), written
// and removed there without following links and given to that user.
using RunOnceEntry = std::variant<std::filesystem::path, platform::UserRecord>;
RunOnceEntry run_once_place();
// The autostart entry (mode 0600) that runs the command line `data` (quote_arg'd path, a space and
// the again argument) once at the next log-in; a failure is logged. The program started with --again
// must call clear_run_once first, whether its ticket is accepted or not: the entry does not remove
// itself, and an expired ticket would otherwise start the program at every log-in.
void set_run_once(std::string_view data);
void set_run_once(std::string_view data, const RunOnceEntry& entry);
// Removes the entry; the outcome is ignored.
void clear_run_once();
void clear_run_once(const RunOnceEntry& entry);
// The desktop entry's text for running `argv` (argv[0] the program).
std::string run_once_entry(const std::vector<std::string>& argv);

}  // namespace qx_host
