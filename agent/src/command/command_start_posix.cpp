#include <unistd.h>

#include "base/log.hpp"
#include "command/command_start.hpp"
#include "command/command_texts.hpp"
#include "platform/async_child.hpp"
#include "platform/console_user.hpp"
#include "platform/job.hpp"
#include "runtime/spawn.hpp"

namespace agent::command {

std::mutex SPAWN_LOCK;

namespace {

class PipeSource final : public OutputSource {
 public:
  PipeSource(asio::any_io_executor ex, platform::OwnedFd fd) : reader_(std::move(ex), std::move(fd)) {}
  ReadOutcome try_read(std::span<std::uint8_t> buffer) override { return reader_.try_read(buffer); }
  asio::awaitable<void> wait_readable() override { return reader_.wait_readable(); }
  void close() override { reader_.close(); }

 private:
  platform::AsyncPipeReader reader_;
};

class ProcessExit final : public ExitSource {
 public:
  ProcessExit(asio::any_io_executor ex, platform::ExitWatch watch) : exit_(std::move(ex), std::move(watch)) {}
  std::optional<std::int32_t> code() override { return exit_.code(); }
  asio::awaitable<void> wait() override { return exit_.wait(); }

 private:
  platform::AsyncExit exit_;
};

asio::awaitable<void> write_child_stdin(asio::any_io_executor ex, platform::OwnedFd fd, std::string text) {
  // Write errors are ignored: a script that ends early has simply stopped reading.
  [[maybe_unused]] const bool written = co_await platform::write_all_and_close(ex, std::move(fd), std::move(text));
}

// From a created, still suspended child to a running command in its job.
base::Result<StartedCommand> launch(const asio::any_io_executor& ex, platform::SpawnedProcess child,
                                    std::string_view script) {
  auto job = platform::Job::create();
  if (!job) return std::unexpected(job.error());
  if (child.pid() <= 0) return base::io_fail(base::IoKind::Other, std::string(CHILD_HAS_NO_PID));
  if (auto assigned = job->assign(child); !assigned) return std::unexpected(assigned.error());
  rt::spawn(ex, write_child_stdin(ex, child.take_stdin(), wrap_script(script)));
  if (auto resumed = platform::resume_process_main_thread(child); !resumed) return std::unexpected(resumed.error());
  StartedCommand started;
  started.job = std::make_shared<platform::Job>(std::move(*job));
  started.child.stdout_source = std::make_shared<PipeSource>(ex, child.take_stdout());
  started.child.stderr_source = std::make_shared<PipeSource>(ex, child.take_stderr());
  started.child.exit = std::make_shared<ProcessExit>(ex, child.take_exit_watch());
  return started;
}

class ProcessStarter final : public CommandStarter {
 public:
  ProcessStarter(std::shared_ptr<platform::ConsoleLocator> console, ScriptRunner runner)
      : console_(std::move(console)), runner_(std::move(runner)) {}

  base::Result<StartedCommand> start_agent_command(const asio::any_io_executor& ex, std::string_view script) override {
    platform::SpawnRequest request;
    request.program = runner_.program;
    request.argv = runner_.argv;
    request.suspended = true;
    request.ends_with_parent = true;
    base::Result<platform::SpawnedProcess> child = [&] {
      const std::lock_guard lock(SPAWN_LOCK);
      return platform::spawn_process(request);
    }();
    if (!child) return std::unexpected(child.error());
    return launch(ex, std::move(*child), script);
  }

  base::Result<StartedCommand> start_user_command(const asio::any_io_executor& ex, std::string_view script) override {
    const auto session = console_ ? console_->active_session() : std::nullopt;
    if (!session) return base::io_fail(base::IoKind::NotFound, std::string(NO_CONSOLE_SESSION));
    base::Result<platform::SpawnedProcess> child = [&] {
      const std::lock_guard lock(SPAWN_LOCK);
      return platform::spawn_as_console_user(*session, runner_.program, runner_.argv);
    }();
    if (!child) return std::unexpected(child.error());
    return launch(ex, std::move(*child), script);
  }

 private:
  std::shared_ptr<platform::ConsoleLocator> console_;
  ScriptRunner runner_;
};

}  // namespace

std::shared_ptr<CommandStarter> process_starter(std::shared_ptr<platform::ConsoleLocator> console,
                                                ScriptRunner runner) {
  return std::make_shared<ProcessStarter>(std::move(console), std::move(runner));
}

}  // namespace agent::command
