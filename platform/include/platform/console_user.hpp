#pragma once

// The user at the console, and processes started as that user. The console is logind's active session
// on seat0, or the local X display; its user is the display's owner, or for a root X server the owner
// of the processes that show on it (not root).
// A child started as that user gets a fresh environment built from the user's passwd entry and the
// display, and starts in the user's home (the agent's folder when that cannot be entered).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "platform/process.hpp"

namespace platform {

inline constexpr std::string_view NOBODY_AT_CONSOLE =
    "콘솔에 로그인한 사용자가 없습니다 — 사용자 권한 명령은 서버에 누가 로그인해 있어야 합니다";
inline constexpr std::string_view NO_USER_TOKEN = "사용자 토큰을 얻지 못함(WTSQueryUserToken): {}";

inline constexpr std::string_view USER_PATH = "/usr/local/bin:/usr/bin:/bin";

struct ConsoleSession {
  std::string display;                    // e.g. ":0"
  std::optional<uid_t> user;              // nullopt: nobody is logged on at it
  std::optional<std::string> xauthority;  // the user's X authority file, when known
  std::optional<pid_t> server;            // the display's X server, when known
  std::string login;                      // logind's id of the session, when logind runs
};

// What tells one console session from the next: its display, the display's server, the login and its user, so
// that a new login, or a server started again, on the same display is another session. The X authority file
// plays no part.
std::uint32_t console_session_key(const ConsoleSession& session);

// In the environment of a helper that the service starts into the console session, with the value "1".
inline constexpr std::string_view CONSOLE_HELPER_VARIABLE = "VANTRESKA_CONSOLE_HELPER";

class ConsoleLocator {
 public:
  virtual ~ConsoleLocator() = default;
  // The active console session; nullopt when there is none.
  virtual std::optional<ConsoleSession> active_session() = 0;
};

// The session of local X display `display`, found through /proc.
std::shared_ptr<ConsoleLocator> x_display_locator(std::string display);
// logind's active session on seat0 where logind runs (none active: no session), else the X display.
std::shared_ptr<ConsoleLocator> console_locator(std::string fallback_display);
// The lowest-numbered local display that has an X server socket in `sockets` (X<N>, a socket).
std::optional<std::string> lowest_x_display(const std::filesystem::path& sockets = "/tmp/.X11-unix");
// The number of a local display name (":0" → 0, ":12.0" → 12); nullopt for a remote or malformed one.
std::optional<std::uint32_t> display_number(std::string_view display);
// The agent's own DISPLAY when it has one, else the lowest-numbered X socket's display, else ":0".
std::string default_console_display();

struct UserRecord {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// Only what the user would have: nothing of the agent's environment but LANG.
struct EnvironmentInputs {
  std::optional<std::string> lang;
  std::function<bool(const std::string& path)> exists;
};
std::vector<std::string> console_user_environment(const UserRecord& user, const ConsoleSession& session,
                                                  const EnvironmentInputs& inputs);
// The agent's LANG and the real file system.
EnvironmentInputs agent_environment_inputs();

[[nodiscard]] base::Result<UserRecord> user_record(uid_t uid);

// How to start `argv` as the session's user: the user's groups, group and uid, the fresh environment and
// the home folder. NotFound with NOBODY_AT_CONSOLE when nobody is logged on.
[[nodiscard]] base::Result<SpawnRequest> console_user_request(const ConsoleSession& session, std::string program,
                                                              std::vector<std::string> argv,
                                                              const EnvironmentInputs& inputs);

// A suspended child running `argv` as the session's user, ending with the thread that spawns it. Fails, creating
// nothing, with kind Other and NO_USER_TOKEN when the agent cannot switch users (not root), and with kind NotFound and
// NOBODY_AT_CONSOLE when nobody is logged on.
[[nodiscard]] base::Result<SpawnedProcess> spawn_as_console_user(const ConsoleSession& session, std::string program,
                                                                 std::vector<std::string> argv);
// The same with the agent's effective uid given, for the check that comes first.
[[nodiscard]] base::Result<SpawnedProcess> spawn_as_console_user(const ConsoleSession& session, std::string program,
                                                                 std::vector<std::string> argv, uid_t agent_euid);

}  // namespace platform
