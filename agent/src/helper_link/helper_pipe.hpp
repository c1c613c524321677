#pragma once

// The pieces of a helper launch that both launchers share: the pipe's name and place, the wait for the one
// client with the check of who it is, and the texts of every way a helper fails to arrive.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/helper_launcher.hpp"
#include "base/io_error.hpp"
#include "platform/job.hpp"
#include "platform/local_socket.hpp"
#include "platform/process.hpp"

namespace agent::helper_link {

inline constexpr std::string_view HELPER_PIPE_PREFIX = "PelloquardenHelper-";
inline constexpr std::string_view IPC_LOG_TARGET = "pelloquarden_agent::helper::ipc";

inline constexpr std::string_view WRONG_CLIENT = "파이프에 붙은 프로세스 {} 가 띄운 도우미 {} 가 아님";
inline constexpr std::string_view LOG_CLIENT_DROPPED = "도우미 파이프: {} — 끊음";

// "PelloquardenHelper-" and 32 lower-case hex digits from the system's random source, new on every call.
std::string helper_pipe_name();

// Where one launch's socket goes: a fresh private folder (in `root`, or in /tmp when the socket's path would not
// fit there) and a fresh name in it.
struct PipeSpot {
  platform::PrivateFolder folder;
  std::string name;
  std::string path() const { return (folder.path() / name).string(); }
};
[[nodiscard]] base::Result<PipeSpot> fresh_pipe_spot(const std::filesystem::path& root);

// "도우미가 파이프에 붙지 않음 (5000 ms 안에)" and the other forms of the base text.
std::string not_attached_within(std::chrono::milliseconds limit);
std::string not_attached_because(std::string_view error);
std::string ended_before_attach(std::string_view status);  // window mode: "exit code: N" or "signal: N"
std::string ended_before_attach_code(int code);            // service mode: the exit code
// How a child ended, from waitid's si_code and si_status: "exit code: N" or "signal: N".
std::string exit_status_text(int how, int status);
// How the child behind `pidfd` ended, read without reaping it; nullopt while it runs.
std::optional<std::string> ended_status(int pidfd);

// PermissionDenied with WRONG_CLIENT unless the client is the helper (its pid) of the expected user.
[[nodiscard]] base::Result<void> check_pipe_client(const platform::PeerCredentials& client, pid_t helper, uid_t uid);

// Waits up to `limit` for the one client and checks it; a client that is not the helper is logged and
// disconnected. The server is gone (socket and folder removed) when this ends, however it ends.
asio::awaitable<base::Result<platform::OwnedFd>> wait_helper_attach(platform::LocalSocketServer server,
                                                                    std::chrono::milliseconds limit, pid_t helper,
                                                                    uid_t uid);

// A helper started suspended, put in its own job and resumed. The errors of the start come unchanged; those of
// the job and the resumption too, or with their step's name in front when `name_steps` (service mode).
struct StartedHelper {
  platform::Job job;
  platform::ExitWatch watch;
  pid_t pid = 0;
};
[[nodiscard]] base::Result<StartedHelper> start_helper(const std::string& program, const std::string& pipe,
                                                       std::optional<std::vector<std::string>> env, bool name_steps);

// The launch's result once the attach has ended: the connected socket on the awaiting coroutine's executor.
asio::awaitable<base::Result<HelperProcess>> helper_attached(base::Result<platform::OwnedFd> attached,
                                                             platform::Job job,
                                                             std::optional<std::uint32_t> console_session);

}  // namespace agent::helper_link
