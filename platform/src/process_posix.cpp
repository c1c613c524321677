#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "forked_child.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace platform {

namespace {

// The steps a child can fail at before exec; reported to the parent as {step, errno}.
enum class Step : int { Setpgid, Dup2, Setgroups, Setgid, Setuid, Prctl, Execve };

struct ChildReport {
  int step;
  int err;
};

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Setpgid: return "setpgid";
    case Step::Dup2: return "dup2";
    case Step::Setgroups: return "setgroups";
    case Step::Setgid: return "setgid";
    case Step::Setuid: return "setuid";
    case Step::Prctl: return "prctl";
    case Step::Execve: return "execve";
  }
  return "execve";
}

// Everything the child needs, built before fork: the child may not allocate.
struct Prepared {
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* program = nullptr;
  const char* cwd = nullptr;
  const UserIdentity* user = nullptr;
  int in = -1, out = -1, err = -1;  // the child's ends
  int go = -1;                      // the child's end of the go channel, or -1
  int report = -1;                  // the child's end of the report pipe
  pid_t parent = 0;                 // set when the child ends with its parent
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void child_fail(int report, Step step, int err) {
  const ChildReport r{static_cast<int>(step), err};
  [[maybe_unused]] const auto ignored = write(report, &r, sizeof r);
  _exit(127);
}

// Onto 0, 1 or 2, without close-on-exec.
bool place(int fd, int target) { return dup2(fd, target) == target; }

void close_all_but(int a, int b) {
  if (a > b) std::swap(a, b);
  unsigned next = 3;
  for (int keep : {a, b}) {
    if (keep < 3) continue;
    if (static_cast<unsigned>(keep) > next) close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  close_range(next, UINT_MAX, 0);
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const Prepared& p) {
  reset_signals_in_child();  // dispositions of SIG_IGN and the mask survive exec

  if (setpgid(0, 0) != 0) child_fail(p.report, Step::Setpgid, errno);
  // Above 2 first, so that no end can be overwritten by another's dup2 when the agent runs with 0, 1
  // or 2 closed and a pipe got one of them.
  const int in = fcntl(p.in, F_DUPFD_CLOEXEC, 3);
  const int out = fcntl(p.out, F_DUPFD_CLOEXEC, 3);
  const int err = fcntl(p.err, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) child_fail(p.report, Step::Dup2, errno);
  if (!place(in, 0) || !place(out, 1) || !place(err, 2)) child_fail(p.report, Step::Dup2, errno);

  if (p.user) {
    if (setgroups(p.user->groups.size(), p.user->groups.data()) != 0) child_fail(p.report, Step::Setgroups, errno);
    if (setgid(p.user->gid) != 0) child_fail(p.report, Step::Setgid, errno);
    if (setuid(p.user->uid) != 0) child_fail(p.report, Step::Setuid, errno);
    // A drop that can be undone was no drop.
    if (p.user->uid != 0 && setuid(0) == 0) child_fail(p.report, Step::Setuid, EPERM);
  }
  // After the user change, which clears the death signal. A parent already gone has left us to init.
  if (p.parent != 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(p.report, Step::Prctl, errno);
    if (getppid() != p.parent) _exit(127);
  }
  if (p.cwd) {
    [[maybe_unused]] const int ignored = chdir(p.cwd);  // else the agent's folder
  }

  close_all_but(p.go, p.report);
  if (p.go >= 0) {
    char go = 0;
    ssize_t n;
    do {
      n = read(p.go, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);  // the parent gave up on us
    close(p.go);
  }
  execve(p.program, p.argv.data(), p.envp.data());
  child_fail(p.report, Step::Execve, errno);
}

base::Result<std::pair<OwnedFd, OwnedFd>> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::IoError::from_errno(errno, "pipe2"));
  return std::pair{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Waits for the report pipe's end: nothing means the exec happened.
base::Result<void> read_report(int fd) {
  ChildReport r{};
  std::size_t got = 0;
  while (got < sizeof r) {
    const auto n = read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return {};
  if (got < sizeof r) return base::io_fail(base::IoKind::Other, std::string(NO_THREAD_TO_RESUME));
  return std::unexpected(base::IoError::from_errno(r.err, step_name(static_cast<Step>(r.step))));
}

}  // namespace

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

ChildLease::~ChildLease() {
  pid_t done;
  do {
    done = waitpid(pid_, nullptr, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != 0) return;  // reaped, or not ours to reap
  // Still running (a kill on its way, or a detached job's leader): its own thread waits for it.
  std::thread([pid = pid_] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int exit_code_from_wait(int how, int status) {
  switch (how) {
    case CLD_EXITED: return status;
    case CLD_KILLED:
    case CLD_DUMPED: return 128 + status;
    default: return -1;
  }
}

std::optional<int> ExitWatch::exit_code() const {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(lease_->pid()), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (info.si_pid == 0) return std::nullopt;
  return exit_code_from_wait(info.si_code, info.si_status);
}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
  if (this != &other) {
    kill_unreleased();
    lease_ = std::move(other.lease_);
    pidfd_ = std::move(other.pidfd_);
    go_ = std::move(other.go_);
    report_ = std::move(other.report_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

SpawnedProcess::~SpawnedProcess() { kill_unreleased(); }

void SpawnedProcess::kill_unreleased() {
  if (lease_ && !released_) kill(lease_->pid(), SIGKILL);
  released_ = true;
}

ExitWatch SpawnedProcess::take_exit_watch() { return ExitWatch(std::move(pidfd_), lease_); }

base::Result<void> SpawnedProcess::resume() {
  if (released_ || !go_) return base::io_fail(base::IoKind::Other, std::string(NO_THREAD_TO_RESUME));
  const char go = 1;
  ssize_t n;
  do {
    n = send(go_.get(), &go, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  go_.reset();
  auto outcome = read_report(report_.get());
  report_.reset();
  // A child that died before the go byte has not read it.
  if (n != 1 && outcome) return base::io_fail(base::IoKind::Other, std::string(NO_THREAD_TO_RESUME));
  if (!outcome) return outcome;
  released_ = true;
  return {};
}

base::Result<void> resume_process_main_thread(SpawnedProcess& child) { return child.resume(); }

base::Result<SpawnedProcess> spawn_process(const SpawnRequest& request) {
  Prepared p;
  p.argv_store = request.argv;
  if (p.argv_store.empty()) p.argv_store.push_back(request.program);
  if (request.env) {
    p.env_store = *request.env;
  } else {
    for (char** e = environ; e && *e; ++e) p.env_store.emplace_back(*e);
  }
  p.argv = pointers(p.argv_store);
  p.envp = pointers(p.env_store);
  p.program = request.program.c_str();
  p.cwd = request.cwd ? request.cwd->c_str() : nullptr;
  p.user = request.user ? &*request.user : nullptr;
  p.parent = request.ends_with_parent ? getpid() : 0;

  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  OwnedFd go_parent, go_child;
  if (request.suspended) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(base::IoError::from_errno(errno, "socketpair"));
    }
    go_parent.reset(pair[0]);
    go_child.reset(pair[1]);
  }
  p.in = in->first.get();
  p.out = out->second.get();
  p.err = err->second.get();
  OwnedFd null_device;
  if (request.null_streams) {
    null_device.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) return std::unexpected(base::IoError::from_errno(errno, "open /dev/null"));
    p.in = p.out = p.err = null_device.get();
  }
  p.go = go_child.get();
  p.report = report->second.get();

  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(base::IoError::from_errno(errno, "fork"));
  if (pid == 0) run_child(p);

  // Also here, so the group exists whichever side runs first.
  setpgid(pid, pid);
  SpawnedProcess child;
  child.lease_ = std::make_shared<ChildLease>(pid);
  child.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // glibc 2.36's header lacks C linkage
  child.stdin_ = std::move(in->second);
  child.stdout_ = std::move(out->first);
  child.stderr_ = std::move(err->first);
  child.go_ = std::move(go_parent);
  child.report_ = std::move(report->first);
  // The child's ends close here; the child holds its own copies.
  report->second.reset();
  go_child.reset();
  if (!child.pidfd_) {
    const int e = errno;
    return std::unexpected(base::IoError::from_errno(e, "pidfd_open"));  // the drop kills the child
  }
  if (!request.suspended) {
    auto outcome = read_report(child.report_.get());
    child.report_.reset();
    if (!outcome) return std::unexpected(outcome.error());
    child.released_ = true;
  }
  return child;
}

}  // namespace platform
