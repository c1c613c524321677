#include <unistd.h>

#include "helper_link/launchers.hpp"
#include "platform/job.hpp"
#include "runtime/race.hpp"

extern char** environ;

namespace agent {
namespace helper_link {

std::vector<std::string> console_helper_environment(const std::vector<std::string>& own,
                                                    const platform::ConsoleSession& session) {
  std::vector<std::string> env;
  const auto console_entry = std::string(platform::CONSOLE_HELPER_VARIABLE) + "=";
  for (const auto& entry : own) {
    if (entry.starts_with("DISPLAY=") || entry.starts_with("XAUTHORITY=") || entry.starts_with(console_entry)) continue;
    env.push_back(entry);
  }
  env.push_back("DISPLAY=" + session.display);
  if (session.xauthority) env.push_back("XAUTHORITY=" + *session.xauthority);
  env.push_back(console_entry + "1");
  return env;
}

namespace {

// The helper's exit code once it has ended, looked at every `period`, the first time at once.
asio::awaitable<int> exit_code_poll(platform::ExitWatch watch, std::chrono::milliseconds period) {
  for (;;) {
    if (auto code = watch.exit_code()) co_return *code;
    co_await rt::sleep(period);
  }
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

asio::awaitable<base::Result<HelperProcess>> launch_helper_in_console_session(
    std::string program, HelperLaunchTimings timings, std::optional<platform::ConsoleSession> session, PipeSpot spot) {
  const auto number = session ? platform::display_number(session->display) : std::nullopt;
  if (!number) co_return base::io_fail(base::IoKind::NotFound, std::string(NO_CONSOLE_SESSION));

  const auto pipe_path = spot.path();
  auto server = platform::LocalSocketServer::listen(std::move(spot.folder), spot.name);
  if (!server) co_return std::unexpected(server.error());

  // Root, like the service itself, in the console's display.
  auto started = start_helper(program, pipe_path, console_helper_environment(own_environment(), *session), true);
  if (!started) co_return std::unexpected(started.error());

  auto attach = wait_helper_attach(std::move(*server), timings.attach_timeout, started->pid, ::geteuid());
  auto ended = exit_code_poll(std::move(started->watch), timings.exit_poll);
  auto raced = co_await rt::race(std::move(attach), std::move(ended));
  if (raced.winner == 1) co_return base::io_fail(base::IoKind::Other, ended_before_attach_code(*raced.second));
  auto done = co_await helper_attached(std::move(*raced.first), std::move(started->job),
                                       platform::console_session_key(*session));
  co_return done;
}

namespace {

asio::awaitable<base::Result<HelperProcess>> launch_fresh_console(std::string program, HelperLaunchTimings timings,
                                                                  std::shared_ptr<platform::ConsoleLocator> locator) {
  auto session = locator->active_session();
  if (!session) co_return base::io_fail(base::IoKind::NotFound, std::string(NO_CONSOLE_SESSION));
  auto spot = fresh_pipe_spot(platform::local_socket_root());
  if (!spot) co_return std::unexpected(spot.error());
  auto launched =
      co_await launch_helper_in_console_session(std::move(program), timings, std::move(session), std::move(*spot));
  co_return launched;
}

}  // namespace
}  // namespace helper_link

ConsoleLauncher::ConsoleLauncher(std::string program, std::shared_ptr<platform::ConsoleLocator> locator,
                                 HelperLaunchTimings timings)
    : program_(std::move(program)), locator_(std::move(locator)), timings_(timings) {}

asio::awaitable<base::Result<HelperProcess>> ConsoleLauncher::launch() const {
  return helper_link::launch_fresh_console(program_, timings_, locator_);
}

std::optional<std::uint32_t> ConsoleLauncher::console_session() const {
  const auto session = locator_->active_session();
  if (!session || !platform::display_number(session->display)) return std::nullopt;
  return platform::console_session_key(*session);
}

}  // namespace agent
