// The service manager on systemd: unit files and systemctl for installers, sd_notify and SIGTERM for
// the service itself.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

namespace platform {

namespace {

// One line of a unit file: no line breaks, and '%' kept from being read as a specifier.
std::string unit_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Both output streams to their end, then the exit code.
struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

Finished collect(SpawnedProcess child) {
  Finished done;
  OwnedFd out = child.take_stdout();
  OwnedFd err = child.take_stderr();
  ExitWatch watch = child.take_exit_watch();
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
      }
    }
  }
  pollfd end{watch.fd(), POLLIN, 0};
  while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
  }
  done.exit_code = watch.exit_code().value_or(-1);
  return done;
}

}  // namespace

std::string unit_file_name(std::string_view service_name) {
  std::string out;
  for (const char c : service_name) out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out + ".service";
}

std::string systemd_quote(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\':
      case '"': out += '\\'; break;
      case '%':
      case '$': out += c; break;
      default: break;
    }
    out += c;
  }
  return out + "\"";
}

std::string render_unit(const ServiceRecord& record) {
  std::string exec;
  for (const auto& word : record.command) {
    if (!exec.empty()) exec += ' ';
    exec += systemd_quote(word);
  }
  std::string text;
  text += "# " + unit_value(record.description) + "\n";
  text += "[Unit]\n";
  text += "Description=" + unit_value(record.display_name) + "\n";
  // A service that keeps failing is restarted for as long as it fails, as the failure actions ask.
  text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + exec + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=" + std::to_string(record.restart_delay.count()) + "s\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

ServiceState service_state_from_active(std::string_view active_state) {
  if (active_state == "active") return ServiceState::Running;
  if (active_state == "activating" || active_state == "reloading") return ServiceState::StartPending;
  if (active_state == "deactivating") return ServiceState::StopPending;
  return ServiceState::Stopped;
}

base::Result<std::string> SystemdServiceControl::systemctl(const std::vector<std::string>& args) {
  SpawnRequest request;
  request.program = settings_.systemctl.string();
  request.argv.push_back("systemctl");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  auto child = spawn_process(request);
  if (!child) return std::unexpected(child.error());
  Finished done = collect(std::move(*child));
  if (done.exit_code == 0) return std::move(done.out);
  return base::io_fail(base::IoKind::Other, "systemctl " + joined(args) + ": " + trimmed(std::move(done.err)) +
                                                " (exit status " + std::to_string(done.exit_code) + ")");
}

base::Result<std::string> SystemdServiceControl::show(std::string_view name, std::string_view property) {
  auto out = systemctl({"show", "-p", std::string(property), unit_file_name(name)});
  if (!out) return out;
  const std::string key = std::string(property) + "=";
  std::size_t at = 0;
  while (at < out->size()) {
    std::size_t end = out->find('\n', at);
    if (end == std::string::npos) end = out->size();
    const std::string_view line = std::string_view(*out).substr(at, end - at);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    at = end + 1;
  }
  return base::io_fail(base::IoKind::InvalidData, "systemctl show: no " + std::string(property));
}

base::Result<void> SystemdServiceControl::open_manager() {
  const bool elevated = settings_.elevated.value_or(::geteuid() == 0);
  if (!elevated) return std::unexpected(base::IoError::from_errno(EACCES));
  return {};
}

bool SystemdServiceControl::service_exists(std::string_view name) {
  struct stat st{};
  return ::lstat((settings_.unit_dir / unit_file_name(name)).c_str(), &st) == 0;
}

base::Result<void> SystemdServiceControl::write_service(const ServiceRecord& record) {
  const auto path = settings_.unit_dir / unit_file_name(record.name);
  auto written = platform::write_file_atomic(path, render_unit(record));
  if (!written) return written;
  // Unit files are readable by everyone, as systemctl's own are.
  if (::chmod(path.c_str(), 0644) != 0) return std::unexpected(base::IoError::from_errno(errno, path.string()));
  auto reloaded = systemctl({"daemon-reload"});
  if (!reloaded) return std::unexpected(reloaded.error());
  auto enabled = systemctl({"enable", unit_file_name(record.name)});
  if (!enabled) return std::unexpected(enabled.error());
  return {};
}

base::Result<void> SystemdServiceControl::start(std::string_view name) {
  auto r = systemctl({"start", "--no-block", unit_file_name(name)});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> SystemdServiceControl::stop(std::string_view name) {
  auto r = systemctl({"stop", "--no-block", unit_file_name(name)});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<ServiceState> SystemdServiceControl::query(std::string_view name) {
  auto active = show(name, "ActiveState");
  if (!active) return std::unexpected(active.error());
  return service_state_from_active(*active);
}

base::Result<void> SystemdServiceControl::delete_service(std::string_view name) {
  auto disabled = systemctl({"disable", unit_file_name(name)});
  if (!disabled) return std::unexpected(disabled.error());
  const auto path = settings_.unit_dir / unit_file_name(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::IoError::from_errno(errno, path.string()));
  }
  auto reloaded = systemctl({"daemon-reload"});
  if (!reloaded) return std::unexpected(reloaded.error());
  return {};
}

// ---- The service's side

namespace {

class NotifyHost final : public ServiceHost {
 public:
  base::Result<void> register_handler(ControlHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return {};
  }

  base::Result<void> set_status(const StatusReport& report) override {
    switch (report.state) {
      case ReportedState::Running: return notify("READY=1");
      case ReportedState::Stopping: return notify("STOPPING=1");
      case ReportedState::Stopped: {
        int status = 0;
        if (report.exit_code == ERROR_SERVICE_SPECIFIC_ERROR) {
          status = static_cast<int>(report.specific_code);
        } else if (report.exit_code != NO_ERROR) {
          status = static_cast<int>(report.exit_code);
        }
        // An exit status is one byte; a failure must never wrap round to 0.
        if (status < 0 || status > 255) status = 255;
        exit_status_.store(status);
        return {};
      }
    }
    return {};
  }

  std::uint32_t control(std::uint32_t code) {
    ControlHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    return handler ? handler(code) : ERROR_CALL_NOT_IMPLEMENTED;
  }

  int exit_status() const { return exit_status_.load(); }

 private:
  static base::Result<void> notify(const char* state) {
    const int r = ::sd_notify(0, state);
    if (r < 0) return std::unexpected(base::IoError::from_errno(-r));
    if (r == 0) return base::io_fail(base::IoKind::NotConnected, std::string(NOT_STARTED_BY_MANAGER));
    return {};
  }

  std::mutex mutex_;
  ControlHandler handler_;
  std::atomic<int> exit_status_{0};
};

}  // namespace

base::Result<DispatcherEnd> run_service_dispatcher(const ServiceMain& main, const DispatcherSettings& settings) {
  if (settings.notify_socket) ::setenv("NOTIFY_SOCKET", settings.notify_socket->c_str(), 1);
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    return base::io_fail(base::IoKind::NotConnected, std::string(NOT_STARTED_BY_MANAGER));
  }
  // Blocked before the service's thread exists, so every thread it starts inherits the mask and the
  // signals reach only the wait below. Children get a clean mask from the process layer.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);

  NotifyHost host;
  std::atomic<bool> done{false};
  std::thread service([&] {
    main(host);
    done.store(true);
  });
  const timespec tick{0, 50'000'000};
  while (!done.load()) {
    const int sig = ::sigtimedwait(&stops, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) (void)host.control(SERVICE_CONTROL_STOP);
  }
  service.join();
  // A stop that came after the end must not end the process when the mask is lifted.
  const timespec now{0, 0};
  while (::sigtimedwait(&stops, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return DispatcherEnd{host.exit_status()};
}

}  // namespace platform
