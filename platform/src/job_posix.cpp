#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/job.hpp"
#include "proc_stat.hpp"

namespace platform {

namespace {

std::optional<std::string> read_small_file(int dir_fd, const char* name) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  OwnedFd owned(fd);
  std::string text;
  char buf[512];
  for (;;) {
    const auto n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::uint32_t count_group_members(pid_t pgid) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  std::uint32_t count = 0;
  while (const dirent* entry = readdir(proc)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size()) continue;
    const auto path = std::string(name) + "/stat";
    const auto text = read_small_file(dirfd(proc), path.c_str());
    if (!text) continue;  // gone meanwhile
    const auto stat = parse_proc_stat(*text);
    if (stat && stat->pgrp == pgid && is_live_state(stat->state)) ++count;
  }
  closedir(proc);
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
  if (pgid < 0) return std::unexpected(base::IoError{base::IoKind::Other, base::os_error_text(errno)});
  // Only a group that one of our children leads is ours to end.
  if (pgid != pid && pgid != state_->pgid) {
    return std::unexpected(base::IoError{base::IoKind::Other, base::os_error_text(EPERM)});
  }
  if (state_->pgid != 0 && state_->pgid != pgid) {
    return std::unexpected(base::IoError{base::IoKind::Other, base::os_error_text(EPERM)});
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
