#pragma once

// Finding the console user among processes, apart from reading /proc.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console_user.hpp"

namespace platform {

struct ProcessView {
  pid_t pid = 0;
  uid_t uid = 0;                     // the real uid
  std::string environ;               // NUL-separated
  std::vector<std::string> cmdline;  // argv
};

// The value of `name` in a NUL-separated environment block.
std::optional<std::string> environ_value(std::string_view environ, std::string_view name);
// The display number of a local display name (":1", ":1.0", "unix:1"); nullopt for remote ones.
std::optional<int> local_display_number(std::string_view display);
bool is_x_server(const std::vector<std::string>& cmdline);
// The display an X server's command line serves, when it is one.
std::optional<std::string> server_display(const std::vector<std::string>& cmdline);
// The Real uid from /proc/<pid>/status text.
std::optional<uid_t> status_real_uid(std::string_view status);

// The server's pid from an X lock file (/tmp/.X<N>-lock: the pid in ten columns and a line feed).
std::optional<pid_t> parse_x_lock(std::string_view text);

// What the file system tells of a display: the pid in its lock file and the owner of its socket
// (/tmp/.X11-unix/X<N>). A server started with -displayfd names no display on its command line.
struct DisplayFiles {
  std::optional<pid_t> locked_by;
  std::optional<uid_t> socket_owner;
};

// The display's owner when that is not root: its X server (the process named by the lock file, one whose
// command line serves the display, or an X server of the socket's owner), else the socket's owner. For a
// root server, the oldest non-root process that shows on the display; only root: nobody is logged on.
std::optional<ConsoleSession> choose_console(const std::vector<ProcessView>& processes, std::string_view display,
                                             const DisplayFiles& files = {});

// logind's view of the active session on seat0.
struct SeatSession {
  uid_t uid = 0;
  std::string session_class;  // "user", "greeter", "lock-screen", ...
  std::string display;        // empty unless an X11 session names one
  std::string id;             // logind's id of the session
};

// The console from logind's session: a user session is its user's, anything else has nobody logged on.
// The display is logind's, else `fallback_display`; the X authority comes from what the display's own
// processes show (`x_view`) when they belong to the same user, the server from them in any case.
ConsoleSession console_from_seat(const SeatSession& seat, std::string_view fallback_display,
                                 const std::optional<ConsoleSession>& x_view);

}  // namespace platform
