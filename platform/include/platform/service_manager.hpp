#pragma once

// The system's service manager, both sides of it.
//
// ServiceControl is what an installer asks of the manager: does the service exist, write its record,
// start, stop, query and delete it. On systemd the record is a unit file in /etc/systemd/system and
// everything else goes through `systemctl`, started with an argument vector, never through a shell.
// A service is named "Name"; its unit is "name.service" (ASCII lower case).
//
// ServiceHost is what a running service asks of the manager: a control handler for Stop, and status
// reports. On systemd a service started by the manager has NOTIFY_SOCKET set; Running is READY=1,
// Stopping is STOPPING=1, and a Stopped report with a non-zero exit code becomes the process's exit
// status, so that Restart=on-failure applies. SIGTERM and SIGINT are the Stop control.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace platform {

enum class ServiceState { Stopped, StartPending, StopPending, Running };

// What an installed service is: its record in the manager.
struct ServiceRecord {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> command;    // program path, then its arguments
  std::chrono::seconds restart_delay;  // after a failed run; restarts are never given up
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether this process may manage services at all.
  [[nodiscard]] virtual base::Result<void> open_manager() = 0;
  // Whether the service's record is there. On systemd that is its unit file: the manager is never
  // asked about a unit whose file is gone, since some systemd versions refuse to disable one.
  [[nodiscard]] virtual bool service_exists(std::string_view name) = 0;
  // Creates the service, or changes an existing one to `record`, set to start at boot.
  [[nodiscard]] virtual base::Result<void> write_service(const ServiceRecord& record) = 0;
  // Asks for a start or a stop without waiting for it; query() shows how it goes.
  [[nodiscard]] virtual base::Result<void> start(std::string_view name) = 0;
  [[nodiscard]] virtual base::Result<void> stop(std::string_view name) = 0;
  [[nodiscard]] virtual base::Result<ServiceState> query(std::string_view name) = 0;
  // No longer started at boot, and its record gone.
  [[nodiscard]] virtual base::Result<void> delete_service(std::string_view name) = 0;
};

// ---- systemd

struct SystemdSettings {
  std::filesystem::path systemctl{"/usr/bin/systemctl"};
  std::filesystem::path unit_dir{"/etc/systemd/system"};
  std::optional<bool> elevated;  // whether this process may manage services; euid 0 when none
};

// "Name" → "name.service".
std::string unit_file_name(std::string_view service_name);
// One ExecStart word: in double quotes, with '\' and '"' escaped and the specifier and variable signs
// ('%', '$') doubled, so that systemd passes it on as it is.
std::string systemd_quote(std::string_view word);
// The unit file of `record`: Type=notify, restart on failure after its delay without a start limit,
// wanted by multi-user.target.
std::string render_unit(const ServiceRecord& record);

// ActiveState as a service state: active → Running, activating and reloading → StartPending,
// deactivating → StopPending, anything else (inactive, failed) → Stopped.
ServiceState service_state_from_active(std::string_view active_state);

class SystemdServiceControl final : public ServiceControl {
 public:
  explicit SystemdServiceControl(SystemdSettings settings = {}) : settings_(std::move(settings)) {}

  base::Result<void> open_manager() override;
  bool service_exists(std::string_view name) override;
  base::Result<void> write_service(const ServiceRecord& record) override;
  base::Result<void> start(std::string_view name) override;
  base::Result<void> stop(std::string_view name) override;
  base::Result<ServiceState> query(std::string_view name) override;
  base::Result<void> delete_service(std::string_view name) override;

 private:
  // systemctl with `args`; its standard output, or an error naming the call and its stderr.
  base::Result<std::string> systemctl(const std::vector<std::string>& args);
  // The properties of one unit, from `systemctl show -p ...`.
  base::Result<std::string> show(std::string_view name, std::string_view property);

  SystemdSettings settings_;
};

// ---- The service's own side

// Service control codes.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

enum class ReportedState { Running, Stopping, Stopped };

struct StatusReport {
  ReportedState state = ReportedState::Running;
  bool accepts_stop = false;  // Stop and Shutdown
  std::uint32_t exit_code = 0;
  std::uint32_t specific_code = 0;  // with exit_code ERROR_SERVICE_SPECIFIC_ERROR
  std::chrono::milliseconds wait_hint{0};
  bool operator==(const StatusReport&) const = default;
};

// A control code in, a status code out; called on the dispatcher's thread.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  [[nodiscard]] virtual base::Result<void> register_handler(ControlHandler handler) = 0;
  [[nodiscard]] virtual base::Result<void> set_status(const StatusReport& report) = 0;
};

using ServiceMain = std::function<void(ServiceHost& host)>;

struct DispatcherSettings {
  // The socket the manager listens on; NOTIFY_SOCKET when none. Empty: not started by the manager.
  std::optional<std::string> notify_socket;
};

// How the service ended: the exit status its last Stopped report asks for (0 without one).
struct DispatcherEnd {
  int exit_status = 0;
};

// Runs `main` on a thread of its own and serves controls on this one until `main` returns. Fails at
// once, without calling `main`, when the process was not started by the service manager.
[[nodiscard]] base::Result<DispatcherEnd> run_service_dispatcher(const ServiceMain& main,
                                                                 const DispatcherSettings& settings = {});

// The error of a service started by hand.
inline constexpr std::string_view NOT_STARTED_BY_MANAGER =
    "not started by the service manager: NOTIFY_SOCKET is not set";

}  // namespace platform
