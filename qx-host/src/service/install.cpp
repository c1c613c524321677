#include "service/install.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <thread>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/install_files.hpp"
#include "qx_host/elevated_restart.hpp"
#include "qx_host/win_helpers.hpp"
#include "runtime/runtime.hpp"
#include "service/service_texts.hpp"

namespace qx_host::service {

namespace fs = std::filesystem;
using platform::ServiceState;

namespace {

void pause(const WaitClock& clock, std::chrono::milliseconds d) {
  if (clock.sleep) {
    clock.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Polls until the service is in `wanted`, or the limit has passed; a failed query is only a wait.
bool wait_for_state(platform::ServiceControl& services, ServiceState wanted, const ServiceTimings& timings,
                    const WaitClock& clock) {
  const auto start = clock.now();
  for (;;) {
    if (clock.now() - start >= timings.limit) return false;
    const auto state = services.query(texts::SERVICE_NAME);
    if (state && *state == wanted) return true;
    pause(clock, timings.poll);
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const auto ca = fs::canonical(a, ea);
  const auto cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Steps 3 to 17; the caller restarts an old service when they fail.
TextResult<void> install_after_stop(const Config& config, std::string_view code, InstallSystem& system) {
  const auto& paths = system.paths;
  // Root runs what is in it: a folder that another user made, or could write, is moved aside. The
  // running program is looked for after that, since it may be the one that was moved.
  auto folder = platform::ensure_program_dir(paths.program_dir);
  if (!folder) return text_error(folder.error().text);
  const auto exe = system.own_exe();
  if (!exe) return text_error(exe.error().text);
  const fs::path target = paths.installed_exe();
  if (!same_file(*exe, target)) {
    auto copied = platform::replace_by_copy(*exe, target);
    if (!copied) return text_error(fmt::format(fmt::runtime(texts::COPY_FAILED), copied.error().text));
  }
  auto secured = ensure_secure_dir(paths.data_dir);
  if (!secured) return secured;
  auto identity = system.register_pc(config, code);
  if (!identity) return text_error(identity.error());
  auto recorded = write_device_file(paths.data_dir, config, identity->id, identity->secret);
  if (!recorded) return recorded;
  // One unit file holds the record, its description and its restart rules.
  auto written = system.services.write_service(service_record(target, system.timings));
  if (!written) return text_error(service_error_text(written.error()));
  auto entry = write_uninstall_entry(paths.uninstall_entry, target);
  if (!entry) return entry;
  if (auto sas = system.sas.enable_software_sas(paths.data_dir); !sas) {
    base::log::warn(texts::SERVICE_LOG_TARGET, fmt::runtime(texts::SAS_ENABLE_FAILED), sas.error().text);
    (void)system.sas.restore_software_sas(paths.data_dir);  // best effort; the installation goes on
  }
  auto started = system.services.start(texts::SERVICE_NAME);
  if (!started) return text_error(service_error_text(started.error()));
  if (!wait_service_running(system.services, system.timings, system.clock)) {
    return text_error(std::string(texts::SERVICE_NOT_RUNNING));
  }
  return {};
}

}  // namespace

InstallPaths InstallPaths::system() {
  return InstallPaths{program_files_dir(), qx_host::data_dir(), fs::path(UNINSTALL_ENTRY_PATH)};
}

std::string service_error_text(const base::IoError& error) { return error.text; }

platform::ServiceRecord service_record(const fs::path& exe, const ServiceTimings& timings) {
  return platform::ServiceRecord{std::string(texts::SERVICE_NAME),
                                 std::string(texts::SERVICE_DISPLAY_NAME),
                                 std::string(texts::SERVICE_DESCRIPTION),
                                 {exe.string(), "service"},
                                 timings.restart_delay};
}

TextResult<void> stop_old_service(platform::ServiceControl& services, const ServiceTimings& timings,
                                  const WaitClock& clock) {
  const auto state = services.query(texts::SERVICE_NAME);
  if (state && *state == ServiceState::Stopped) return {};
  (void)services.stop(texts::SERVICE_NAME);  // the wait below tells whether it worked
  if (!wait_for_state(services, ServiceState::Stopped, timings, clock)) {
    return text_error(std::string(texts::OLD_SERVICE_NOT_STOPPING));
  }
  return {};
}

bool wait_service_running(platform::ServiceControl& services, const ServiceTimings& timings, const WaitClock& clock) {
  return wait_for_state(services, ServiceState::Running, timings, clock);
}

TextResult<void> ensure_secure_dir(const fs::path& folder) {
  auto made = platform::ensure_secure_dir(folder);
  if (!made) return text_error(fmt::format(fmt::runtime(texts::SECURE_DIR_FAILED), folder.string(), made.error().text));
  return {};
}

TextResult<void> write_uninstall_entry(const fs::path& entry, const fs::path& exe) {
  const std::string command = quote_arg(exe.string());
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += fmt::format("Name={}\n", texts::SERVICE_DISPLAY_NAME);
  text += fmt::format("X-Publisher={}\n", texts::PUBLISHER);
  text += fmt::format("Exec={} uninstall\n", command);
  text += "Terminal=false\n";
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return text_error(base::os_error_text(ec.value()));
  auto written = platform::write_file_atomic(entry, text);
  if (!written) return text_error(written.error().text);
  // Menus read it as the user.
  if (::chmod(entry.c_str(), 0644) != 0) return text_error(base::os_error_text(errno));
  return {};
}

std::string retired_name(const std::optional<std::array<std::uint8_t, 8>>& bytes) {
  return bytes ? "removed-" + base::to_hex(*bytes) : std::string("removed");
}

TextResult<void> install_service(const Config& config, std::string_view code, InstallSystem& system) {
  auto opened = system.services.open_manager();
  if (!opened) return text_error(service_error_text(opened.error()));
  const bool old_service = system.services.service_exists(texts::SERVICE_NAME);
  if (old_service) {
    auto stopped = stop_old_service(system.services, system.timings, system.clock);
    if (!stopped) return stopped;
  }
  auto installed = install_after_stop(config, code, system);
  if (!installed && old_service) {
    (void)system.services.start(texts::SERVICE_NAME);  // the old service back as it was; its outcome is not ours
  }
  return installed;
}

RegistrationResult register_on_own_runtime(const Config& config, std::string_view code) {
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .thread_name = "qx-register"});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  RelayNet net;
  net.pool = runtime->handle().pool;
  auto result = runtime->block_on(register_device(config, std::string(code), std::move(net)));
  (void)runtime->shutdown(std::chrono::seconds(1));
  return result;
}

}  // namespace qx_host::service
