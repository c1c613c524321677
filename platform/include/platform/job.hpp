#pragma once

// A job: the process group of one child and everything it starts, ended together with SIGKILL when the
// job is terminated or dropped, unless it was detached first. The group's leader is kept unreaped
// until the job is gone, so its group id can never name an unrelated group.
//
// The group also ends when the agent process dies, even by SIGKILL: each job has a keeper, a small
// forked process of its own group that holds one end of a socket pair whose other end only the agent
// holds. End of file there without the stand-down byte means the agent is gone, and the keeper kills
// the group. Dropping, terminating or detaching the job stands its keeper down.
//
// Limits against a kernel job: a process that calls setsid or setpgid leaves the group.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/io_error.hpp"
#include "platform/process.hpp"

namespace platform {

class Job {
 public:
  // Never fails here; a result for the callers that name the step.
  [[nodiscard]] static base::Result<Job> create();

  Job(Job&&) noexcept = default;
  Job& operator=(Job&& other) noexcept;
  ~Job();

  // Takes the group that `pid` leads: "No such process (os error 3)" for a process that has gone; a
  // process that leads no group, or another group than the one already held, is refused. The first
  // group taken gets its keeper here; "fork: ..." when it cannot be started.
  [[nodiscard]] base::Result<void> assign_pid(pid_t pid);
  // The same for a child of ours, whose lease the job then keeps.
  [[nodiscard]] base::Result<void> assign(const SpawnedProcess& child);

  // Counts the group's live members (0 when /proc cannot be read) and marks the job detached, so that
  // neither terminate nor the drop touches them any more.
  std::uint32_t detach();
  // SIGKILL to the whole group unless detached; failures ignored.
  void terminate();

  bool is_detached() const { return state_ && state_->detached.load(); }
  pid_t group() const { return state_ ? state_->pgid : 0; }

 private:
  struct State {
    pid_t pgid = 0;
    std::shared_ptr<ChildLease> leader;
    std::atomic<bool> detached{false};
    OwnedFd keeper;  // our end of the keeper's socket; none once stood down
    std::shared_ptr<ChildLease> keeper_lease;
  };
  void stand_down_keeper();
  Job() : state_(std::make_unique<State>()) {}
  std::unique_ptr<State> state_;
};

// Live (not zombie) processes whose process group is `pgid`, from /proc; 0 when it cannot be read.
std::uint32_t count_group_members(pid_t pgid);

}  // namespace platform
