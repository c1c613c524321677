#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_read.hpp"
#include "platform/job.hpp"
#include "proc_stat.hpp"

namespace platform {

namespace {}  // namespace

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
  state_->pgid = pgid;
  return {};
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
  return count;
}

void Job::terminate() {
  if (!state_ || state_->detached.load() || state_->pgid <= 0) return;
  // The leader is unreaped while we hold it, so this group id is still the one we made.
  kill(-state_->pgid, SIGKILL);
}

}  // namespace platform
