#pragma once

// Administrator rights: this process has them when its effective user is root; another program gets them
// through pkexec, which asks the user, or directly when this process already has them. Programs start
// with an argument vector, never through a shell.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace platform {

// True when the process runs with administrator rights: its effective user is root.
bool process_is_elevated();

inline constexpr std::string_view PKEXEC_PATH = "/usr/bin/pkexec";
// pkexec's own exit codes: the user dismissed or failed the authentication (126), or pkexec could not
// start the program (127).
inline constexpr int PKEXEC_DECLINED = 126;
inline constexpr int PKEXEC_FAILED = 127;

struct ElevationOptions {
  std::filesystem::path pkexec{PKEXEC_PATH};
  std::optional<bool> elevated;        // whether this process already is; process_is_elevated() when none
  std::chrono::milliseconds poll{20};  // how often a start without waiting looks at pkexec
};

// Starts `program` with `args` (after argv[0]) with administrator rights in a session of its own.
// With `wait`: the program's exit code once it ends. Without: 0 as soon as the program itself runs —
// through pkexec that is when pkexec has replaced itself with it (its command name changes), so a
// decline is still seen as pkexec's own exit; the program is then left running and reaped when it
// ends. Errors: a start that failed, and pkexec's 126 and 127 (kind PermissionDenied for a decline).
// Blocks while the user is asked.
[[nodiscard]] std::expected<std::uint32_t, base::IoError> run_as_administrator(const std::filesystem::path& program,
                                                                               const std::vector<std::string>& args,
                                                                               bool wait,
                                                                               const ElevationOptions& options = {});

}  // namespace platform
