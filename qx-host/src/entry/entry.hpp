#pragma once

// The program's entry without its platform: which run mode the command line asks for, the arguments
// every elevated restart repeats, the executable file-name rule, the window mode's start data and
// the exit codes. Everything the entry asks of the system goes through EntrySystem, so the rules are
// tested with fakes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host_shared.hpp"
#include "qx_host/config.hpp"
#include "qx_host/text_result.hpp"

namespace qx_host::entry {

using Args = std::span<const std::string>;

namespace run {
struct Helper {
  std::string pipe;
  bool operator==(const Helper&) const = default;
};
struct Service {
  bool operator==(const Service&) const = default;
};
struct Install {
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct Window {
  bool operator==(const Window&) const = default;
};
}  // namespace run
using RunMode = std::variant<run::Helper, run::Service, run::Install, run::Uninstall, run::Window>;

[[nodiscard]] RunMode dispatch(Args args);

// The argument after the first `flag`; none when there is no such flag or it is the last argument (a
// later occurrence is then not looked at).
[[nodiscard]] std::optional<std::string> value_after_first(Args args, std::string_view flag);
// `--config "<path>"` for the first --config with a value, else empty.
[[nodiscard]] std::string build_elevated_args(Args args);
// The file the first --config names, else the built-in configuration.
[[nodiscard]] TextResult<Config> load_config(Args args);

struct InstallerName {
  bool setup = false;
  std::string code;
  bool operator==(const InstallerName&) const = default;
};
// `vantreska-CODE` (an invitation) or `vantreskasetup-CODE` (a setup), the prefix in any ASCII case.
[[nodiscard]] std::optional<InstallerName> parse_installer_name(std::string_view stem);

// The three message boxes, caption "Vantreska".
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void notice(std::string_view text) = 0;
  // Only Yes is yes; No or closing the box is no.
  [[nodiscard]] virtual bool question(std::string_view text) = 0;
  virtual void error(std::string_view text) = 0;
};

// What the entry asks of the system.
class EntrySystem {
 public:
  virtual ~EntrySystem() = default;
  [[nodiscard]] virtual TextResult<void> run_helper(std::string_view pipe) = 0;
  [[nodiscard]] virtual TextResult<void> run_service() = 0;
  [[nodiscard]] virtual TextResult<void> install_service(const Config& config, std::string_view code) = 0;
  [[nodiscard]] virtual TextResult<void> uninstall_service() = 0;
  [[nodiscard]] virtual bool process_is_elevated() = 0;
  // Starts this program elevated with `params`; waits for it when `wait` is set.
  [[nodiscard]] virtual TextResult<std::uint32_t> run_elevated(std::string_view params, bool wait) = 0;
  // The stem of the running executable's file name, when it can be read.
  [[nodiscard]] virtual std::optional<std::string> exe_stem() = 0;
  [[nodiscard]] virtual std::optional<proto::ResumeTicket> parse_again_ticket(std::string_view text) = 0;
  virtual void clear_run_once() = 0;
};

// Window mode's start data for the window.
struct WindowStart {
  TextResult<Config> config;
  mode::Attended mode;
};

// The modes without a window, to their exit code.
[[nodiscard]] int run_helper_mode(const run::Helper& helper, EntrySystem& system);
[[nodiscard]] int run_service_mode(EntrySystem& system);
[[nodiscard]] int run_install_mode(Args args, EntrySystem& system, MessageBoxes& boxes);
[[nodiscard]] int run_uninstall_mode(EntrySystem& system, MessageBoxes& boxes);

// Window mode up to the window: either an exit code (setup name, refused ticket) or the start data.
[[nodiscard]] std::variant<int, WindowStart> prepare_window(Args args, EntrySystem& system, MessageBoxes& boxes);

// success → notice box, 0; error → error box "{prefix}\n\n{error}", 1.
[[nodiscard]] int message_box(const TextResult<void>& outcome, std::string_view success_text,
                              std::string_view failure_prefix, MessageBoxes& boxes);

// The exit code after the window shell: 1 and the error box when it could not start.
[[nodiscard]] int window_shell_ended(const TextResult<void>& shell, MessageBoxes& boxes);

}  // namespace qx_host::entry
