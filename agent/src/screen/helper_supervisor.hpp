#pragma once

// Keeping one helper: restart delays, the viewer list it shows, and the two tasks that serve its pipe.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/helper_launcher.hpp"
#include "base/clock.hpp"
#include "proto/helper_msg.hpp"
#include "runtime/queue.hpp"

namespace agent::screen {

// The wait before the next launch after `failures` earlier failures: base × 2^min(failures, 4).
base::MonoClock::duration relaunch_delay(base::MonoClock::duration base, std::uint32_t failures);

// When each viewer name was last shown to the helper or left. A name seen within `memory` is not new, so a
// viewer that reconnects at once does not draw the customer's attention again.
class SeenNames {
 public:
  explicit SeenNames(base::MonoClock::duration memory) : memory_(memory) {}
  // True when some name is new or was last seen `memory` ago or earlier.
  bool alert(const std::vector<std::string>& names, base::MonoTime now) const;
  void mark(const std::string& name, base::MonoTime now);
  // Forgets names whose entry no longer counts, so the map does not grow with every name ever seen.
  void prune(base::MonoTime now);
  std::size_t size() const { return seen_.size(); }

 private:
  base::MonoClock::duration memory_;
  std::map<std::string, base::MonoTime> seen_;
};

using HelperQueue = rt::AsyncQueue<proto::AgentToHelper>;

// How long a released helper may take to read what was queued for it and end by itself before its job ends it.
inline constexpr std::chrono::milliseconds HELPER_END_GRACE{2000};

// What the pipe tasks report to the session; each carries the generation of the helper it serves.
class HelperPipeSink {
 public:
  virtual ~HelperPipeSink() = default;
  // False once the session is gone.
  virtual bool message(std::uint64_t generation, proto::HelperToAgent msg) = 0;
  virtual void failed(std::uint64_t generation, std::string text) = 0;
};

// Reads the helper's messages until the pipe fails; that failure is reported once and ends the task.
asio::awaitable<void> read_helper_pipe(std::shared_ptr<HelperPipe> pipe, std::shared_ptr<HelperPipeSink> sink,
                                       std::uint64_t generation);
// Writes what the session queues, in order, until a write fails or the queue is closed; a closed queue is
// written to its end, then the sending side of the pipe is shut.
asio::awaitable<void> write_helper_pipe(std::shared_ptr<HelperPipe> pipe, HelperQueue::Receiver queue,
                                        std::shared_ptr<HelperPipeSink> sink, std::uint64_t generation);

}  // namespace agent::screen
