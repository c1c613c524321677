#pragma once

// Starting a command's process: as the agent's own account, or as the user at the console. Each start
// creates the child suspended under SPAWN_LOCK, puts it into its Job, hands the script to its standard
// input from a task of its own, and only then lets it run.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "command/command_child.hpp"

namespace platform {
class Job;
class ConsoleLocator;
}  // namespace platform

namespace agent::command {

// Held while a command's child is created, so two are never created at once.
extern std::mutex SPAWN_LOCK;

struct StartedCommand {
  std::shared_ptr<platform::Job> job;
  CommandChild child;
};

class CommandStarter {
 public:
  virtual ~CommandStarter() = default;
  [[nodiscard]] virtual base::Result<StartedCommand> start_agent_command(const asio::any_io_executor& ex,
                                                                         std::string_view script) = 0;
  [[nodiscard]] virtual base::Result<StartedCommand> start_user_command(const asio::any_io_executor& ex,
                                                                        std::string_view script) = 0;
};

// The interpreter a script runs in, and the text its standard input receives.
struct ScriptRunner {
  std::string program = "/bin/sh";
  std::vector<std::string> argv = {"sh", "-s"};
};

// One line for `sh -s`: the script travels as Base64, is decoded and evaluated, never appears on a
// command line, needs no quoting, and cannot read its own text from standard input.
std::string wrap_script(std::string_view script);
std::string base64_encode(std::string_view bytes);

// Real processes; RunAsUser finds its user through `console`.
std::shared_ptr<CommandStarter> process_starter(std::shared_ptr<platform::ConsoleLocator> console,
                                                ScriptRunner runner = {});

}  // namespace agent::command
