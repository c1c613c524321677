#pragma once

// Child processes. Each child leads a process group of its own from before its first instruction, so a
// Job can end it together with everything it starts. Pipes are close-on-exec in the parent and dup2'ed
// onto 0, 1 and 2 in the child, which closes every other descriptor before exec, so concurrent spawns
// never leak each other's ends. "Created suspended" is a child that waits for a go byte before exec.
//
// Reaping rule for the whole process: a child is reaped by its pid only, by the last owner of its
// lease (the SpawnedProcess, its Job, an exit watch), never with waitpid(-1), never through an ignored
// SIGCHLD and never by a subreaper. Until then its pid, and so its group id, cannot be reused.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.hpp"

namespace platform {

inline constexpr std::string_view NO_THREAD_TO_RESUME = "no thread to resume";

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Who a child becomes before exec: supplementary groups, then the group, then the user.
struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct SpawnRequest {
  std::string program;                          // execve'd as it is, never looked up on PATH
  std::vector<std::string> argv;                // argv[0] included
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt: the agent's own
  std::optional<std::string> cwd;               // entered when it can be; otherwise the agent's
  std::optional<UserIdentity> user;             // nullopt: stays the agent's account
  bool suspended = false;                       // waits for resume() before exec
  // SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG), so also when the agent dies; only
  // for children spawned from threads that live as long as their owner, such as the runtime's workers.
  bool ends_with_parent = false;
  bool null_streams = false;  // 0, 1 and 2 on /dev/null instead of pipes
};

// The duty to reap one child, shared by everything that must keep its pid reserved.
class ChildLease {
 public:
  explicit ChildLease(pid_t pid) : pid_(pid) {}
  ChildLease(const ChildLease&) = delete;
  ChildLease& operator=(const ChildLease&) = delete;
  // Reaps the child, or leaves it to a reaper thread while it still runs.
  ~ChildLease();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The end of a child, read without reaping it.
class ExitWatch {
 public:
  ExitWatch(OwnedFd pidfd, std::shared_ptr<ChildLease> lease) : pidfd_(std::move(pidfd)), lease_(std::move(lease)) {}
  // Readable once the child has ended; for the async waiter.
  int fd() const { return pidfd_.get(); }
  OwnedFd take_fd() { return std::move(pidfd_); }
  pid_t pid() const { return lease_->pid(); }
  // The exit code once the child has ended: its status, 128 + N after signal N, -1 when unreadable.
  std::optional<int> exit_code() const;

 private:
  OwnedFd pidfd_;
  std::shared_ptr<ChildLease> lease_;
};

// The shell's convention for how a child ended (si_code and si_status of waitid).
int exit_code_from_wait(int how, int status);

// A child just created. Dropped before resume() succeeded, it is killed (its pid only).
class SpawnedProcess {
 public:
  SpawnedProcess(SpawnedProcess&&) noexcept = default;
  SpawnedProcess& operator=(SpawnedProcess&&) noexcept;
  ~SpawnedProcess();

  pid_t pid() const { return lease_ ? lease_->pid() : -1; }
  bool released() const { return released_; }
  const std::shared_ptr<ChildLease>& lease() const { return lease_; }

  // The parent's ends of the child's standard streams (the child writes 1 and 2, reads 0).
  OwnedFd take_stdin() { return std::move(stdin_); }
  OwnedFd take_stdout() { return std::move(stdout_); }
  OwnedFd take_stderr() { return std::move(stderr_); }
  ExitWatch take_exit_watch();

  // Lets a suspended child go on to exec and reports how that went: the failing step's text, or
  // NO_THREAD_TO_RESUME when the child is gone. Blocks only until the exec (or its failure).
  [[nodiscard]] base::Result<void> resume();

 private:
  friend base::Result<SpawnedProcess> spawn_process(const SpawnRequest& request);
  SpawnedProcess() = default;
  void kill_unreleased();

  std::shared_ptr<ChildLease> lease_;
  OwnedFd pidfd_;
  OwnedFd go_;      // our end of the go channel; none once released
  OwnedFd report_;  // the child writes its failing step here; closed by a successful exec
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd stderr_;
  bool released_ = false;
};

// Creates the child with piped standard streams. Not suspended, it returns once the exec has happened
// (or with the failure of the step that failed: "execve: ...", "setuid: ...", each with the system's
// text). Only async-signal-safe calls run between fork and exec.
[[nodiscard]] base::Result<SpawnedProcess> spawn_process(const SpawnRequest& request);

// The suspended child's resumption by its owner: SpawnedProcess::resume.
[[nodiscard]] base::Result<void> resume_process_main_thread(SpawnedProcess& child);

}  // namespace platform
