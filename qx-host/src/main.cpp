// The vantreska executable: every run mode behind one entry.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/helper_launcher.hpp"
#include "entry/entry.hpp"
#include "entry/message_boxes_posix.hpp"
#include "helper/run_helper.hpp"
#include "platform/console_user.hpp"
#include "platform/elevation.hpp"
#include "platform/service_manager.hpp"
#include "qx_host/elevated_restart.hpp"
#include "runtime/runtime.hpp"
#include "service/install.hpp"
#include "service/service_mode.hpp"
#include "texts.hpp"
#include "window/host_app.hpp"
#include "window/window_shell.hpp"

namespace {

using namespace qx_host;

// Nothing to restrict on Linux: libraries are found through the loader's own fixed rules.
void harden_dll_search() {}

// The service's helper runs in the X session of whoever is at the console.
std::shared_ptr<agent::HelperLauncher> console_launcher(const std::filesystem::path& exe) {
  return std::make_shared<agent::ConsoleLauncher>(exe.string(),
                                                  platform::console_locator(platform::default_console_display()));
}

service::InstallSystem install_system(platform::ServiceControl& services, service::SasPolicy& sas) {
  return service::InstallSystem{services, sas, service::register_on_own_runtime, [] { return own_executable(); },
                                service::InstallPaths::system()};
}

class RealSystem : public entry::EntrySystem {
 public:
  TextResult<void> run_helper(std::string_view pipe) override { return helper::run_helper_process(std::string(pipe)); }
  TextResult<void> run_service() override {
    return service::run_service(service::real_service_parts(console_launcher));
  }
  TextResult<void> install_service(const Config& config, std::string_view code) override {
    platform::SystemdServiceControl services;
    service::RegistrySasPolicy sas;
    auto system = install_system(services, sas);
    return service::install_service(config, code, system);
  }
  TextResult<void> uninstall_service() override {
    platform::SystemdServiceControl services;
    service::RegistrySasPolicy sas;
    auto system = install_system(services, sas);
    return service::uninstall_service(system);
  }
  bool process_is_elevated() override { return platform::process_is_elevated(); }
  TextResult<std::uint32_t> run_elevated(std::string_view params, bool wait) override {
    return qx_host::run_elevated(params, wait);
  }
  std::optional<std::string> exe_stem() override {
    auto exe = own_executable();
    if (!exe || !exe->has_stem()) return std::nullopt;
    return exe->stem().string();
  }
  std::optional<proto::ResumeTicket> parse_again_ticket(std::string_view text) override {
    // The autostart entry does not remove itself: it goes whether the ticket is good or not, or an
    // expired ticket would start the program at every log-in.
    qx_host::clear_run_once();
    return qx_host::parse_again_ticket(text, unix_now());
  }
  void clear_run_once() override {}  // done above, before the ticket is looked at
};

// /proc/<pid>/cmdline is readable by every local user: the ticket's token must not stay there.
void wipe_again_ticket(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--again") == 0) {
      std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
      return;
    }
  }
}

int run_window(const std::vector<std::string>& args, entry::EntrySystem& system, entry::MessageBoxes& boxes) {
  auto prepared = entry::prepare_window(args, system, boxes);
  if (const int* code = std::get_if<int>(&prepared)) return *code;
  auto& start = std::get<entry::WindowStart>(prepared);
  window::AppExit exit;
  window::AppInput input{std::move(start.config), HostMode{std::move(start.mode)}};
  const auto shell = window::run_window_shell(
      [&](const window::ShellStart& s) { return window::create_app(s, std::move(input), exit); });
  const int code = entry::window_shell_ended(shell, boxes);
  if (shell) {
    window::finish_host(exit, window::CLOSE_WAIT);
    std::fflush(nullptr);
    // The background thread is never joined: no static destructors may run beside it.
    ::_exit(0);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  harden_dll_search();
  rt::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  wipe_again_ticket(argc, argv);
  // A start through pkexec brings the caller's desktop in leading arguments; before anything else, and before
  // any thread, they come off and what is the caller's own becomes this process's environment.
  if (auto desktop = platform::take_caller_desktop(args); !desktop) {
    std::fprintf(stderr, "%s\n",
                 fmt::format(fmt::runtime(texts::CALLER_DESKTOP_REFUSED), desktop.error().text).c_str());
    return 1;
  }
  RealSystem system;
  entry::DesktopMessageBoxes boxes;
  const entry::RunMode mode = entry::dispatch(args);
  struct Run {
    const std::vector<std::string>& args;
    RealSystem& system;
    entry::DesktopMessageBoxes& boxes;
    int operator()(const entry::run::Window&) const { return run_window(args, system, boxes); }
    int operator()(const entry::run::Helper& helper) const { return entry::run_helper_mode(helper, system); }
    int operator()(const entry::run::Service&) const { return entry::run_service_mode(system); }
    int operator()(const entry::run::Install&) const { return entry::run_install_mode(args, system, boxes); }
    int operator()(const entry::run::Uninstall&) const { return entry::run_uninstall_mode(system, boxes); }
  };
  return std::visit(Run{args, system, boxes}, mode);
}
