#pragma once

// The one screen session of the agent: every viewer of the PC shares one helper process and its one video
// stream, each paced by its own acknowledgements, with the bit rate following congestion.
//
// The session is a task on the runtime; the handle posts to it and never waits. Dropping the handle ends the
// task, the helper with it.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "agent/screen_link.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"

namespace agent {

class HelperLauncher;

struct ScreenSessionParams {
  using Duration = std::chrono::steady_clock::duration;
  // With two or more watchers, a viewer whose oldest unacknowledged frame is this old is set aside.
  Duration lag_limit = std::chrono::seconds(1);
  // The helper is stopped this long after the last viewer left.
  Duration idle_stop = std::chrono::seconds(10);
  // Period of the console-session check.
  Duration session_poll = std::chrono::seconds(2);
  // Base of the restart backoff, and the flat retry when there is no console session.
  Duration relaunch_base = std::chrono::seconds(2);
  // One statistics and rate-control window.
  Duration stats_period = std::chrono::seconds(1);
  // A stalled control queue is tried again after this.
  Duration flush_retry = std::chrono::milliseconds(50);
  // Least time between two keyframe requests to the helper.
  Duration keyframe_spacing = std::chrono::seconds(1);
  // A viewer's smallest round trip is kept per window of this length.
  Duration min_rtt_window = std::chrono::seconds(15);
  // A helper that ran this long before it failed restarts after the base delay again.
  Duration failure_reset = std::chrono::seconds(60);
  // A viewer name seen this recently is not announced to the customer again.
  Duration name_memory = std::chrono::seconds(30);
  // A released helper may take this long to read what was queued for it and end by itself; then it is ended.
  Duration helper_end_grace = std::chrono::seconds(2);
  // A write to the helper that moves no byte this long is a pipe failure: the helper has stopped reading.
  Duration helper_write_stall = std::chrono::seconds(5);
};

// Sends Ctrl+Alt+Del to the PC. An error is told to the viewer.
using SasSender = std::function<base::Result<void>()>;
// Window mode cannot send it: it always fails.
[[nodiscard]] base::Result<void> send_sas_unavailable();

struct ScreenSessionSetup {
  asio::any_io_executor executor;
  // No launcher: viewers are told the screen is unavailable.
  std::shared_ptr<const HelperLauncher> launcher;
  ScreenSessionParams params;
  bool clipboard_allowed = true;
  bool privacy_allowed = true;
  SasSender send_sas = send_sas_unavailable;
  // While it is true (a consent prompt shows on the PC), viewers' input other than releases is dropped. None:
  // nothing is held.
  std::shared_ptr<const std::atomic<bool>> input_hold;
  const base::Clock* clock = &base::SystemClock::instance();
};

[[nodiscard]] std::shared_ptr<ScreenSessionHandle> start_screen_session(ScreenSessionSetup setup);

}  // namespace agent
