#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "forked_child.hpp"
#include "platform/file_read.hpp"
#include "platform/job.hpp"
#include "proc_stat.hpp"

namespace platform {

namespace {

constexpr char STAND_DOWN = 1;

// The keeper, between fork and its end: async-signal-safe calls only. It leaves the agent's group so a
// terminal's signals to the agent do not reach it, keeps only its end of the socket, and waits.
[[noreturn]] void run_keeper(int watch, pid_t pgid) {
  reset_signals_in_child();
  setpgid(0, 0);
  if (watch > 0) close_range(0, static_cast<unsigned>(watch) - 1, 0);
  close_range(static_cast<unsigned>(watch) + 1, UINT_MAX, 0);
  char byte = 0;
  ssize_t n;
  do {
    n = recv(watch, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || byte != STAND_DOWN) kill(-pgid, SIGKILL);
  _exit(0);
}

}  // namespace

std::uint32_t count_group_members(pid_t pgid) {
  std::uint32_t count = 0;
  for (const pid_t pid : list_pids()) {
    const auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) continue;  // gone meanwhile
    const auto stat = parse_proc_stat(*text);
    if (stat && stat->pgrp == pgid && is_live_state(stat->state)) ++count;
  }
  return count;
}

base::Result<Job> Job::create() { return Job(); }

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    terminate();
    state_ = std::move(other.state_);
  }
  return *this;
}

Job::~Job() { terminate(); }

base::Result<void> Job::assign_pid(pid_t pid) {
  const pid_t pgid = getpgid(pid);
  if (pgid < 0) return base::io_fail(base::IoKind::Other, base::os_error_text(errno));
  // Only a group that one of our children leads is ours to end.
  if (pgid != pid && pgid != state_->pgid) {
    return base::io_fail(base::IoKind::Other, base::os_error_text(EPERM));
  }
  if (state_->pgid != 0 && state_->pgid != pgid) {
    return base::io_fail(base::IoKind::Other, base::os_error_text(EPERM));
  }
  if (state_->pgid == pgid) return {};
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(base::IoError::from_errno(errno, "socketpair"));
  }
  OwnedFd ours(pair[0]);
  OwnedFd theirs(pair[1]);
  const pid_t keeper = fork();
  if (keeper < 0) return std::unexpected(base::IoError::from_errno(errno, "fork"));
  if (keeper == 0) run_keeper(theirs.get(), pgid);
  state_->pgid = pgid;
  state_->keeper = std::move(ours);
  state_->keeper_lease = std::make_shared<ChildLease>(keeper);
  return {};
}

void Job::stand_down_keeper() {
  if (!state_ || !state_->keeper) return;
  ssize_t n;
  do {
    n = send(state_->keeper.get(), &STAND_DOWN, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  state_->keeper.reset();
  state_->keeper_lease.reset();  // reaped once it has read the byte
}

base::Result<void> Job::assign(const SpawnedProcess& child) {
  auto assigned = assign_pid(child.pid());
  if (!assigned) return assigned;
  if (!state_->leader && child.pid() == state_->pgid) state_->leader = child.lease();
  return {};
}

std::uint32_t Job::detach() {
  if (!state_) return 0;
  const auto count = state_->pgid > 0 ? count_group_members(state_->pgid) : 0;
  state_->detached.exchange(true);
  stand_down_keeper();
  return count;
}

void Job::terminate() {
  if (!state_ || state_->detached.load() || state_->pgid <= 0) return;
  // The leader is unreaped while we hold it, so this group id is still the one we made.
  kill(-state_->pgid, SIGKILL);
  stand_down_keeper();
}

}  // namespace platform
