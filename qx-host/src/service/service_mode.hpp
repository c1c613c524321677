#pragma once

// Service mode: the always-on host under the service manager. service_main reports Running before it
// reads the device record, runs the reconnect loop until a Stop, gives the runtime's remaining tasks
// RUNTIME_SHUTDOWN_TIMEOUT, and reports Stopped — with a service-specific error after a setup failure,
// so the manager restarts it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/io_error.hpp"
#include "host_shared.hpp"
#include "platform/service_manager.hpp"
#include "qx_host/config.hpp"
#include "qx_host/text_result.hpp"
#include "runtime/cancellation.hpp"

namespace qx_host::service {

inline constexpr std::chrono::milliseconds RUNTIME_SHUTDOWN_TIMEOUT{5000};
inline constexpr std::uint32_t SERVICE_SPECIFIC_SETUP_FAILED = 1;

// Stop and Shutdown cancel `token`; Interrogate is answered; anything else is not implemented.
std::uint32_t service_control_handler(std::uint32_t control, const rt::CancellationToken& token);

platform::StatusReport running_report();
platform::StatusReport stopping_report();
platform::StatusReport stopped_report(bool setup_failed);

// Starts the helper process in the console session for the screen session.
using LauncherFactory = std::function<std::shared_ptr<agent::HelperLauncher>(const std::filesystem::path& exe)>;

// What service_main takes from its surroundings; real_service_parts() gives the real ones.
struct ServiceParts {
  std::function<std::filesystem::path()> data_dir;
  std::function<void(const std::filesystem::path&)> install_logger;  // failures are not the service's
  std::function<TextResult<DeviceRecord>()> read_record;
  std::function<base::Result<std::filesystem::path>()> own_exe;
  LauncherFactory make_launcher;
  // Builds the runtime, runs the host loop on it until `token` is cancelled and shuts the runtime down
  // within `shutdown_limit`; an error when the runtime cannot be built.
  std::function<TextResult<void>(std::shared_ptr<HostShared> shared, rt::CancellationToken token,
                                 std::chrono::milliseconds shutdown_limit)>
      run_host;
  std::chrono::milliseconds shutdown_limit = RUNTIME_SHUTDOWN_TIMEOUT;
};

ServiceParts real_service_parts(LauncherFactory make_launcher);

void service_main(platform::ServiceHost& host, const ServiceParts& parts);

// The dispatcher with service_main; an error when the process was not started by the manager or the
// service ended with a failure (the exit status the manager must see).
[[nodiscard]] TextResult<void> run_service(const ServiceParts& parts);

}  // namespace qx_host::service
