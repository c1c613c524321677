#pragma once

// The screen session's state and decisions, free of waiting: the task feeds it events and deadlines with the
// time they happen, and it answers through ScreenPorts and the queues it holds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/outgoing.hpp"
#include "agent/screen_session.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "helper_link/helper_connection.hpp"
#include "proto/agent_msg.hpp"
#include "proto/helper_msg.hpp"
#include "runtime/cancellation.hpp"
#include "screen/helper_supervisor.hpp"
#include "screen/pacing.hpp"
#include "screen/rate_control.hpp"
#include "screen/streams.hpp"

namespace agent::screen {

using base::MonoTime;
using Duration = base::MonoClock::duration;

inline constexpr std::size_t CLIPBOARD_MAX = 1048576;
inline constexpr std::size_t QUEUED_RELEASES_MAX = 64;

// A helper that has started and connected, with its pipe tasks posting under `generation`.
struct AttachedHelper {
  std::uint64_t generation = 0;
  std::optional<std::uint32_t> console_session;
  helper_link::HelperConnection connection;
};

namespace event {
struct ViewerJoined {
  std::uint64_t viewer = 0;
  std::string name;
  FrameSender frames;
  rt::CancellationToken token;
};
struct ViewerLeft {
  std::uint64_t viewer = 0;
};
struct ViewerControl {
  std::uint64_t viewer = 0;
  proto::VideoMsg msg;
};
struct ViewerInput {
  std::uint64_t viewer = 0;
  proto::InputMsg event;
};
struct ViewerClipboard {
  std::uint64_t viewer = 0;
  std::string text;
};
struct HelperMessage {
  std::uint64_t generation = 0;
  proto::HelperToAgent msg;
};
struct HelperPipeError {
  std::uint64_t generation = 0;
  std::string text;
};
struct HelperLaunched {
  base::Result<AttachedHelper> result;
};
}  // namespace event

using SessionEvent =
    std::variant<event::ViewerJoined, event::ViewerLeft, event::ViewerControl, event::ViewerInput,
                 event::ViewerClipboard, event::HelperMessage, event::HelperPipeError, event::HelperLaunched>;

// What the session asks of the world around it.
class ScreenPorts {
 public:
  virtual ~ScreenPorts() = default;
  // Starts a helper whose pipe tasks post under `generation`; the outcome arrives as HelperLaunched.
  virtual void launch(std::uint64_t generation) = 0;
  // The console session a helper should run in now (service mode only).
  virtual std::optional<std::uint32_t> console_session() = 0;
  virtual base::Result<void> send_sas() = 0;
};

struct ViewerState {
  std::string name;
  FrameSender frames;
  rt::CancellationToken token;
  ViewerStream stream;
  ControlQueue pending;
  bool clipboard_notice_sent = false;
  bool wants_monitors = false;
};

// The running helper as the session holds it; a new helper begins with no stream and no keyframe asked for.
struct HelperLink {
  HelperLink(AttachedHelper attached, MonoTime now)
      : generation(attached.generation),
        console_session(attached.console_session),
        launched_at(now),
        connection(std::move(attached.connection)) {}

  std::uint64_t generation = 0;
  std::optional<std::uint32_t> console_session;
  MonoTime launched_at;
  std::optional<std::string> encoder;
  std::optional<std::vector<std::string>> last_names;
  HelperStream stream;
  std::optional<MonoTime> last_keyframe_request;
  // Dropping it releases the helper.
  helper_link::HelperConnection connection;
};

struct Privacy {
  bool blank = false;
  bool lock = false;
  bool operator==(const Privacy&) const = default;
  bool any() const { return blank || lock; }
};

struct SessionState {
  explicit SessionState(MonoTime now) : stall(now) {}

  std::optional<HelperLink> helper;
  bool launching = false;
  std::uint64_t next_generation = 1;
  std::uint32_t failures = 0;
  std::vector<proto::InputMsg> queued_releases;
  std::optional<proto::video::Unavailable> last_unavailable;
  Privacy privacy;
  ScreenRateController rate;
  StallWindow stall;
  std::optional<MonoTime> last_keyframe;
  std::optional<MonoTime> prev_keyframe;
  std::optional<MonoTime> stats_due;
  std::optional<MonoTime> session_poll_due;
  std::optional<MonoTime> relaunch_due;
  std::optional<MonoTime> idle_stop_due;
  std::optional<MonoTime> keyframe_retry_due;
  std::optional<MonoTime> flush_retry_due;
  std::map<std::uint64_t, ViewerState> viewers;

  // Start was sent to the current helper, and no Stop since.
  bool streaming() const { return helper && helper->stream.streaming(); }
};

class ScreenSession {
 public:
  ScreenSession(ScreenPorts& ports, ScreenSessionParams params, bool clipboard_allowed, bool privacy_allowed,
                MonoTime now);

  void handle(SessionEvent event, MonoTime now);
  // Runs whatever is due at `now`.
  void tick(MonoTime now);
  std::optional<MonoTime> next_deadline() const;

  const SessionState& state() const { return s_; }
  std::vector<std::string> viewer_names() const;

 private:
  void on(event::ViewerJoined& e, MonoTime now);
  void on(event::ViewerLeft& e, MonoTime now);
  void on(event::ViewerControl& e, MonoTime now);
  void on(event::ViewerInput& e, MonoTime now);
  void on(event::ViewerClipboard& e, MonoTime now);
  void on(event::HelperMessage& e, MonoTime now);
  void on(event::HelperPipeError& e, MonoTime now);
  void on(event::HelperLaunched& e, MonoTime now);

  // Viewers and the stream.
  void remove_viewer(std::uint64_t viewer, MonoTime now);
  void start_view(std::uint64_t viewer, MonoTime now);
  void stop_view(std::uint64_t viewer, MonoTime now);
  void handle_privacy_request(std::uint64_t viewer, bool blank, bool lock, MonoTime now);
  void stream_started(const proto::video::StreamStart& start, MonoTime now);
  void start_streaming(MonoTime now);
  void release_privacy_when_unwatched(MonoTime now);
  void set_unavailable(proto::ScreenUnavailable reason, std::string message, MonoTime now);
  void send_to_helper(proto::AgentToHelper msg);
  void broadcast_to_viewers(const proto::VideoMsg& msg, MonoTime now);
  std::size_t watching_count() const;

  // Frame flow.
  void forward_packet(bool keyframe, const proto::Bytes& data, MonoTime now);
  void handle_frame_ack(std::uint64_t viewer, std::uint32_t seq, MonoTime now);
  void mark_lagging_viewers(MonoTime now);
  std::optional<std::uint32_t> credit_window() const;
  void grant_credits();
  void request_keyframe(MonoTime now);
  void queue_to_viewer(std::uint64_t viewer, proto::VideoMsg msg, MonoTime now);
  void flush_step(MonoTime now);
  static void send_to_viewer(ViewerState& viewer, const proto::VideoMsg& msg);
  void statistics_step(MonoTime now);

  // Rate control.
  void account_stall(MonoTime now);
  float congestion_ratio(MonoTime now);
  bool stalled() const;

  // Helper supervision.
  void launch();
  void discard_helper(MonoTime now);
  void update_viewer_list(MonoTime now);
  void console_session_check(MonoTime now);
  void helper_failed(proto::ScreenUnavailable reason, std::string text, Duration delay, MonoTime now);

  ScreenPorts& ports_;
  const ScreenSessionParams params_;
  const bool clipboard_allowed_;
  const bool privacy_allowed_;
  SessionState s_;
  SeenNames seen_names_;
};

}  // namespace agent::screen
