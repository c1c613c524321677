#include "service/service_mode.hpp"

#include <fmt/format.h>

#include "agent/log_file.hpp"
#include "base/log.hpp"
#include "host_loop.hpp"
#include "qx_host/elevated_restart.hpp"
#include "qx_host/win_helpers.hpp"
#include "runtime/runtime.hpp"
#include "service/install.hpp"
#include "service/service_texts.hpp"

namespace qx_host::service {

using platform::ReportedState;
using platform::StatusReport;

namespace {

void log_service_error(const base::IoError& error) {
  base::log::error(texts::SERVICE_LOG_TARGET, fmt::runtime(texts::SERVICE_ERROR), service_error_text(error));
}

// Steps 5 to 10: an error text when setup failed, nothing after a normal end.
std::optional<std::string> serve(const ServiceParts& parts, const rt::CancellationToken& token) {
  auto record = parts.read_record();
  if (!record) return record.error();
  const auto exe = parts.own_exe();
  if (!exe) return exe.error().text;
  auto launcher = parts.make_launcher ? parts.make_launcher(*exe) : nullptr;
  auto shared = new_service_shared(record->config, mode::Registered{record->id, record->secret}, std::move(launcher));
  auto ran = parts.run_host(std::move(shared), token, parts.shutdown_limit);
  if (!ran) return ran.error();
  return std::nullopt;
}

TextResult<void> run_host_on_runtime(std::shared_ptr<HostShared> shared, rt::CancellationToken token,
                                     std::chrono::milliseconds shutdown_limit) {
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .thread_name = "qx-service"});
  } catch (const std::exception& e) {
    return text_error(e.what());
  }
  runtime->block_on(run_host_loop(shared, token, runtime->handle()));
  (void)runtime->shutdown(shutdown_limit);  // tasks still busy after the limit are abandoned
  runtime.reset();
  return {};
}

}  // namespace

std::uint32_t service_control_handler(std::uint32_t control, const rt::CancellationToken& token) {
  switch (control) {
    case platform::SERVICE_CONTROL_STOP:
    case platform::SERVICE_CONTROL_SHUTDOWN: token.cancel(); return platform::NO_ERROR;
    case platform::SERVICE_CONTROL_INTERROGATE: return platform::NO_ERROR;
    default: return platform::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

StatusReport running_report() { return StatusReport{ReportedState::Running, true, platform::NO_ERROR, 0, {}}; }

StatusReport stopping_report() {
  return StatusReport{ReportedState::Stopping, false, platform::NO_ERROR, 0, std::chrono::milliseconds(10'000)};
}

StatusReport stopped_report(bool setup_failed) {
  if (setup_failed) {
    return StatusReport{
        ReportedState::Stopped, false, platform::ERROR_SERVICE_SPECIFIC_ERROR, SERVICE_SPECIFIC_SETUP_FAILED, {}};
  }
  return StatusReport{ReportedState::Stopped, false, platform::NO_ERROR, 0, {}};
}

ServiceParts real_service_parts(LauncherFactory make_launcher) {
  ServiceParts parts;
  parts.data_dir = [] { return data_dir(); };
  parts.install_logger = [](const std::filesystem::path& dir) { (void)agent::install_file_logger(dir, false); };
  parts.read_record = [] { return read_device_file(); };
  parts.own_exe = [] { return own_executable(); };
  parts.make_launcher = std::move(make_launcher);
  parts.run_host = run_host_on_runtime;
  return parts;
}

void service_main(platform::ServiceHost& host, const ServiceParts& parts) {
  parts.install_logger(parts.data_dir());
  const rt::CancellationToken token;
  // The dispatcher holds the handler, and with it the token, until it returns after Stopped.
  auto registered =
      host.register_handler([token](std::uint32_t control) { return service_control_handler(control, token); });
  if (!registered) {
    log_service_error(registered.error());
    return;
  }
  if (auto running = host.set_status(running_report()); !running) {
    log_service_error(running.error());
    return;
  }
  const auto setup_error = serve(parts, token);
  (void)host.set_status(stopping_report());  // a lost stopping report changes nothing that follows
  if (setup_error) base::log::error(texts::SERVICE_LOG_TARGET, fmt::runtime(texts::ENDED_WITH_ERROR), *setup_error);
  if (auto stopped = host.set_status(stopped_report(setup_error.has_value())); !stopped) {
    log_service_error(stopped.error());
  }
}

TextResult<void> run_service(const ServiceParts& parts) {
  auto ended = platform::run_service_dispatcher([&](platform::ServiceHost& host) { service_main(host, parts); });
  if (!ended) return text_error(service_error_text(ended.error()));
  if (ended->exit_status != 0) return text_error(fmt::format("exit status {}", ended->exit_status));
  return {};
}

}  // namespace qx_host::service
