#include "entry/entry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qx_host/win_helpers.hpp"
#include "texts.hpp"

namespace qx_host::entry {

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

RunMode dispatch(Args args) {
  if (args.size() == 3 && args[0] == "helper" && args[1] == "--pipe") return run::Helper{args[2]};
  if (args.empty()) return run::Window{};
  if (args[0] == "service") return run::Service{};
  if (args[0] == "install") return run::Install{};
  if (args[0] == "uninstall") return run::Uninstall{};
  return run::Window{};
}

std::optional<std::string> value_after_first(Args args, std::string_view flag) {
  const auto it = std::ranges::find(args, flag);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

std::string build_elevated_args(Args args) {
  const auto path = value_after_first(args, "--config");
  return path ? "--config " + quote_arg(*path) : std::string();
}

TextResult<Config> load_config(Args args) {
  const auto path = value_after_first(args, "--config");
  return path ? read_config_file(*path) : default_config();
}

std::optional<InstallerName> parse_installer_name(std::string_view stem) {
  const auto dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::size_t end = dash + 1;
  while (end < stem.size() && is_ascii_alnum(stem[end])) ++end;
  const std::string_view code = stem.substr(dash + 1, end - dash - 1);
  if (!is_valid_setup_code(code)) return std::nullopt;
  const std::string prefix = ascii_lower(stem.substr(0, dash));
  if (prefix == "vantreskasetup") return InstallerName{true, std::string(code)};
  if (prefix == "vantreska") return InstallerName{false, std::string(code)};
  return std::nullopt;
}

int message_box(const TextResult<void>& outcome, std::string_view success_text, std::string_view failure_prefix,
                MessageBoxes& boxes) {
  if (outcome) {
    boxes.notice(success_text);
    return 0;
  }
  boxes.error(fmt::format(fmt::runtime(texts::MESSAGE_BOX_FAILED), failure_prefix, outcome.error()));
  return 1;
}

int run_helper_mode(const run::Helper& helper, EntrySystem& system) { return system.run_helper(helper.pipe) ? 0 : 1; }

int run_service_mode(EntrySystem& system) { return system.run_service() ? 0 : 1; }

int run_install_mode(Args args, EntrySystem& system, MessageBoxes& boxes) {
  // --config has no effect here: registration always uses the built-in configuration.
  const TextResult<void> outcome = [&]() -> TextResult<void> {
    auto config = default_config();
    if (!config) return text_error(config.error());
    const auto code = value_after_first(args, "--code");
    if (!code) return text_error(std::string(texts::INSTALL_NO_CODE));
    return system.install_service(*config, *code);
  }();
  return message_box(outcome, texts::INSTALL_DONE, texts::INSTALL_FAILED, boxes);
}

int run_uninstall_mode(EntrySystem& system, MessageBoxes& boxes) {
  if (system.process_is_elevated()) {
    return message_box(system.uninstall_service(), texts::UNINSTALL_DONE, texts::UNINSTALL_FAILED, boxes);
  }
  if (boxes.question(texts::UNINSTALL_QUESTION)) {
    // The elevated child shows its own box; its exit code is not used.
    const auto relaunched = system.run_elevated("uninstall", true);
    if (!relaunched) boxes.error(relaunched.error());
  }
  return 0;
}

std::variant<int, WindowStart> prepare_window(Args args, EntrySystem& system, MessageBoxes& boxes) {
  mode::Attended mode;
  if (const auto stem = system.exe_stem()) {
    if (auto name = parse_installer_name(*stem)) {
      if (name->setup) {
        if (!boxes.question(texts::SETUP_QUESTION)) return 0;
        // `install` ignores the repeated --config; it is passed on as every relaunch does.
        const std::string params = fmt::format("install --code {} {}", name->code, build_elevated_args(args));
        const auto started = system.run_elevated(params, false);
        if (started) return 0;
        boxes.error(started.error());
        return 1;
      }
      mode.invite_code = std::move(name->code);
    }
  }
  if (const auto ticket_text = value_after_first(args, "--again")) {
    auto ticket = system.parse_again_ticket(*ticket_text);
    if (!ticket) return 0;
    mode.resume = std::move(ticket);
    system.clear_run_once();
  }
  mode.relaunch_args = build_elevated_args(args);
  return WindowStart{load_config(args), std::move(mode)};
}

int window_shell_ended(const TextResult<void>& shell, MessageBoxes& boxes) {
  if (shell) return 0;
  boxes.error(fmt::format(fmt::runtime(texts::WINDOW_SHELL_FAILED), shell.error()));
  return 1;
}

}  // namespace qx_host::entry
