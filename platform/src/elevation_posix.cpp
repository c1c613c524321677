#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/elevation.hpp"
#include "platform/file_read.hpp"

namespace platform {

namespace {

constexpr std::size_t COMM_LENGTH = 15;  // the kernel keeps this many bytes of a command name

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Started {
  pid_t pid = -1;
};

// fork and execve `argv` in a new session; the error of a failed exec comes back through a
// close-on-exec pipe, so a successful result means the program (or pkexec) really runs.
std::expected<Started, base::IoError> start(std::vector<std::string> argv) {
  auto argv_ptrs = pointers(argv);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(base::IoError::from_errno(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(base::IoError::from_errno(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setsid();
    ::execv(argv_ptrs[0], argv_ptrs.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(base::IoError::from_errno(err));
  }
  return Started{pid};
}

// Blocks until the child ends; its exit code, or 128 + the signal that ended it.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Nobody waits for a program started without waiting; a thread reaps it when it ends.
void reap_later(pid_t pid) {
  std::thread([pid] { (void)wait_exit(pid); }).detach();
}

std::optional<std::string> command_name(pid_t pid) {
  auto read = read_whole_file("/proc/" + std::to_string(pid) + "/comm", ReadOptions{true, 64});
  if (!read) return std::nullopt;
  std::string comm = std::move(*read);
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::expected<std::uint32_t, base::IoError> pkexec_outcome(int code) {
  if (code == PKEXEC_DECLINED) return base::io_fail(base::IoKind::PermissionDenied, "elevation declined");
  if (code == PKEXEC_FAILED) return base::io_fail(base::IoKind::Other, "elevation failed");
  if (code < 0) return base::io_fail(base::IoKind::Other, "the elevated program's end could not be read");
  return static_cast<std::uint32_t>(code);
}

// What of `desktop` goes to the program: the parts the program will accept from this user. A display or X
// authority file it would refuse fails the start, so that the caller keeps going instead of handing over to a
// program that cannot show itself; without the runtime folder the program only lacks sound.
base::Result<CallerDesktop> handed_desktop(CallerDesktop desktop, const DesktopRoots& roots) {
  const uid_t uid = ::getuid();
  auto shown = check_desktop(CallerDesktop{.display = desktop.display, .xauthority = desktop.xauthority}, uid, roots);
  if (!shown) return std::unexpected(std::move(shown.error()));
  if (desktop.runtime && !check_desktop(CallerDesktop{.runtime = desktop.runtime}, uid, roots)) desktop.runtime.reset();
  return desktop;
}

}  // namespace

bool process_is_elevated() { return ::geteuid() == 0; }

std::expected<std::uint32_t, base::IoError> run_as_administrator(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args, bool wait,
                                                                 const ElevationOptions& options) {
  if (!program.is_absolute()) return base::io_fail(base::IoKind::InvalidInput, "the program path is not absolute");
  const bool elevated = options.elevated.value_or(process_is_elevated());
  std::vector<std::string> argv;
  if (!elevated) argv.push_back(options.pkexec.string());
  argv.push_back(program.string());
  if (!elevated && options.desktop) {
    auto desktop = handed_desktop(*options.desktop, options.roots);
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    const auto lead = desktop_arguments(*desktop);
    argv.insert(argv.end(), lead.begin(), lead.end());
  }
  argv.insert(argv.end(), args.begin(), args.end());

  auto started = start(std::move(argv));
  if (!started) return std::unexpected(std::move(started.error()));
  const pid_t pid = started->pid;

  if (elevated) {
    if (!wait) {
      reap_later(pid);
      return 0u;
    }
    const int code = wait_exit(pid);
    if (code < 0) return base::io_fail(base::IoKind::Other, "the elevated program's end could not be read");
    return static_cast<std::uint32_t>(code);
  }
  if (wait) return pkexec_outcome(wait_exit(pid));

  // pkexec runs under its own name until it replaces itself with the program.
  const std::string pkexec_name = options.pkexec.filename().string().substr(0, COMM_LENGTH);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      auto outcome = pkexec_outcome(code);
      if (!outcome) return outcome;
      return 0u;  // the program ran and has ended already
    }
    if (ended < 0 && errno != EINTR) return std::unexpected(base::IoError::from_errno(errno));
    const auto name = command_name(pid);
    if (name && *name != pkexec_name) {
      reap_later(pid);
      return 0u;
    }
    std::this_thread::sleep_for(options.poll);
  }
}

}  // namespace platform
