#pragma once

// Turning this PC into an always-on host and back: the service, the program and data folders, the
// device record and the uninstall entry. Everything runs on the calling thread and blocks it; the
// system is reached through InstallSystem, so the step order is tested with fakes.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "platform/service_manager.hpp"
#include "qx_host/config.hpp"
#include "qx_host/text_result.hpp"
#include "registration.hpp"
#include "service/sas.hpp"

namespace qx_host::service {

inline constexpr std::string_view INSTALLED_EXE_NAME = "vantreska";
inline constexpr std::string_view UNINSTALL_ENTRY_PATH = "/usr/share/applications/vantreska-uninstall.desktop";

struct ServiceTimings {
  std::chrono::milliseconds poll{250};      // between two status queries
  std::chrono::milliseconds limit{20'000};  // for a stop or a start to happen
  std::chrono::seconds restart_delay{5};    // after a failed run of the service
};

// The time the waits read and the pause between their queries; tests drive both with a fake clock.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
};

struct InstallPaths {
  std::filesystem::path program_dir;  // /opt/Vantreska
  std::filesystem::path data_dir;     // /var/lib/Vantreska
  std::filesystem::path uninstall_entry{UNINSTALL_ENTRY_PATH};
  std::filesystem::path installed_exe() const { return program_dir / INSTALLED_EXE_NAME; }
  // The system's own places.
  static InstallPaths system();
};

using Registrar = std::function<RegistrationResult(const Config& config, std::string_view code)>;

struct InstallSystem {
  platform::ServiceControl& services;
  SasPolicy& sas;
  Registrar register_pc;
  std::function<base::Result<std::filesystem::path>()> own_exe;
  InstallPaths paths;
  ServiceTimings timings{};
  WaitClock clock{};
};

[[nodiscard]] TextResult<void> install_service(const Config& config, std::string_view code, InstallSystem& system);
[[nodiscard]] TextResult<void> uninstall_service(InstallSystem& system);

// Asks the service to stop unless it is stopped, then waits for Stopped.
[[nodiscard]] TextResult<void> stop_old_service(platform::ServiceControl& services, const ServiceTimings& timings,
                                                const WaitClock& clock);
// True once the service runs; false when it has not within the limit.
[[nodiscard]] bool wait_service_running(platform::ServiceControl& services, const ServiceTimings& timings,
                                        const WaitClock& clock);

// The protected data folder, with the installation's error text.
[[nodiscard]] TextResult<void> ensure_secure_dir(const std::filesystem::path& folder);
// The desktop entry that offers removal: its Exec is the installed program with "uninstall".
[[nodiscard]] TextResult<void> write_uninstall_entry(const std::filesystem::path& entry,
                                                     const std::filesystem::path& exe);
// The name of the retired program: "removed-<16 hex>", or "removed" without random bytes.
std::string retired_name(const std::optional<std::array<std::uint8_t, 8>>& bytes);
// The text of a failed service-manager call.
std::string service_error_text(const base::IoError& error);

// The service record installation writes for `exe`.
platform::ServiceRecord service_record(const std::filesystem::path& exe, const ServiceTimings& timings);

// register_device on a single-thread runtime of its own, blocking until it ends.
RegistrationResult register_on_own_runtime(const Config& config, std::string_view code);

}  // namespace qx_host::service
