#pragma once

// Starting the helper process and the agent's end of its pipe.
//
// The helper is this program run as `helper --pipe NAME`, inside a job of its own, connected to the agent
// over a local stream socket that only it can use: a fresh random name in a private folder, exactly one
// accepted client, whose pid and uid must be the helper's. Every frame on the pipe is on Control.
//
// A launch owns everything it has made until it ends: abandoning it (its task cancelled or destroyed) kills
// and reaps the helper and removes the socket and its folder. After a successful launch the HelperProcess is
// the only owner: dropping its job ends the helper, dropping its pipe alone makes the helper end by itself.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "platform/console_user.hpp"
#include "platform/job.hpp"

namespace agent {

// How long a started helper has to connect.
inline constexpr std::chrono::milliseconds HELPER_ATTACH_TIMEOUT{5000};
// How often service mode looks whether the helper has ended before it connected.
inline constexpr std::chrono::milliseconds HELPER_EXIT_POLL{50};

// The base text of every failure of a started helper to connect.
inline constexpr std::string_view HELPER_NOT_ATTACHED = "도우미가 파이프에 붙지 않음";
// Service mode with nobody's display at the console (kind NotFound).
inline constexpr std::string_view NO_CONSOLE_SESSION = "콘솔 세션이 없음(세션 전환 중일 수 있음)";

// The agent's end of the helper pipe: a connected local stream socket that carries proto::AgentToHelper one way
// and proto::HelperToAgent the other, each as one Control frame (proto::read_pipe_message reads them).
using HelperPipe = asio::local::stream_protocol::socket;

struct HelperProcess {
  std::optional<platform::Job> job;              // always set by both launchers; dropping it ends the helper
  std::optional<std::uint32_t> console_session;  // none in window mode; the session's key in service mode
  HelperPipe pipe;
};

struct HelperLaunchTimings {
  std::chrono::milliseconds attach_timeout = HELPER_ATTACH_TIMEOUT;
  std::chrono::milliseconds exit_poll = HELPER_EXIT_POLL;
};

class HelperLauncher {
 public:
  virtual ~HelperLauncher() = default;

  // Starts a helper and waits until it has connected. The pipe is bound to the executor of the coroutine that
  // awaits the launch (spawn it on the strand that will use the pipe). Errors: kind NotFound with
  // NO_CONSOLE_SESSION when there is no console session (service mode); TimedOut when the helper did not
  // connect in time; PermissionDenied when another process connected first; Other when the helper ended first.
  // The launcher need not outlive the returned operation.
  virtual asio::awaitable<base::Result<HelperProcess>> launch() const = 0;

  // The console session a helper should run in now: none in window mode; in service mode the key of the
  // active console session (platform::console_session_key: a new login or server on the same display is
  // another), none while there is none. A plain call, from any thread.
  virtual std::optional<std::uint32_t> console_session() const = 0;
};

// Window mode: `program` (this executable) as the agent's own user in the agent's own desktop session.
class ChildLauncher final : public HelperLauncher {
 public:
  explicit ChildLauncher(std::string program, HelperLaunchTimings timings = {});
  asio::awaitable<base::Result<HelperProcess>> launch() const override;
  std::optional<std::uint32_t> console_session() const override { return std::nullopt; }

 private:
  std::string program_;
  HelperLaunchTimings timings_;
};

// Service mode: `program` as root in the console's X session, with that display's DISPLAY and XAUTHORITY.
class ConsoleLauncher final : public HelperLauncher {
 public:
  ConsoleLauncher(std::string program, std::shared_ptr<platform::ConsoleLocator> locator,
                  HelperLaunchTimings timings = {});
  asio::awaitable<base::Result<HelperProcess>> launch() const override;
  std::optional<std::uint32_t> console_session() const override;

 private:
  std::string program_;
  std::shared_ptr<platform::ConsoleLocator> locator_;
  HelperLaunchTimings timings_;
};

}  // namespace agent
