// The screen session's frame flow and rate control: credits, acknowledgements, control queues, statistics.

#include <algorithm>

#include "base/overload.hpp"
#include "proto/frame.hpp"
#include "screen/session_core.hpp"

namespace agent::screen {

namespace {

namespace video = proto::video;
namespace to_helper = proto::agent_to_helper;

bool supersedes(const proto::VideoMsg& msg) {
  return std::holds_alternative<video::StreamStart>(msg) || std::holds_alternative<video::Unavailable>(msg) ||
         std::holds_alternative<video::PrivacyState>(msg);
}

OutgoingFrame video_frame(const proto::VideoMsg& msg) {
  return OutgoingFrame{proto::Channel::Video, proto::encode_video_msg(msg)};
}

}  // namespace

void ScreenSession::forward_packet(bool keyframe, const proto::Bytes& data, MonoTime now) {
  // Between Start and the stream's header nothing is forwarded, and nothing counts against the credits.
  if (!s_.streaming || s_.awaiting_stream_start) return;
  if (s_.credits_held > 0) --s_.credits_held;
  if (keyframe) {
    s_.prev_keyframe = s_.last_keyframe;
    s_.last_keyframe = now;
  }
  bool keyframe_wanted = false;
  std::vector<std::uint64_t> closed;
  for (auto& [id, v] : s_.viewers) {
    if (!v.watching || v.lagging) continue;
    if (!v.pending.empty()) {
      v.wait_keyframe = true;  // control messages are never overtaken by video
      continue;
    }
    if (v.wait_keyframe && !keyframe) continue;
    if (v.pacing.room() == 0) {
      v.wait_keyframe = true;
      keyframe_wanted = true;
      continue;
    }
    const proto::VideoMsg frame = video::VideoFrame{v.pacing.next_seq, keyframe, data};
    switch (v.frames.try_push(video_frame(frame))) {
      case rt::PushResult::Pushed:
        (void)v.pacing.sent(now, data.size());
        if (keyframe) v.wait_keyframe = false;
        break;
      case rt::PushResult::Full:
        if (!v.pacing.in_flight.empty()) v.lagging = true;
        v.wait_keyframe = true;
        keyframe_wanted = true;
        break;
      case rt::PushResult::Closed: closed.push_back(id); break;
    }
  }
  for (const auto id : closed) remove_viewer(id, now);
  if (keyframe_wanted) request_keyframe(now);
  mark_lagging_viewers(now);
  grant_credits();
}

void ScreenSession::handle_frame_ack(std::uint64_t viewer, std::uint32_t seq, MonoTime now) {
  auto it = s_.viewers.find(viewer);
  if (it == s_.viewers.end()) return;
  auto& v = it->second;
  v.pacing.acknowledged(seq, now, params_.min_rtt_window);
  if (v.lagging && v.pacing.in_flight.empty()) {
    v.lagging = false;
    v.wait_keyframe = true;
    request_keyframe(now);
  }
}

void ScreenSession::mark_lagging_viewers(MonoTime now) {
  if (watching_count() < 2) return;  // a single watcher is set aside only by a full queue
  bool changed = false;
  for (auto& [id, v] : s_.viewers) {
    if (!v.watching || v.lagging) continue;
    const auto oldest = v.pacing.oldest_send();
    if (oldest && now - *oldest >= params_.lag_limit) {
      v.lagging = true;
      changed = true;
    }
  }
  if (changed) grant_credits();
}

std::optional<std::uint32_t> ScreenSession::credit_window() const {
  std::optional<std::uint32_t> window;
  for (const auto& [id, v] : s_.viewers) {
    if (!v.watching || v.lagging) continue;
    window = std::min(window.value_or(FRAME_WINDOW), v.pacing.room());
  }
  return window;
}

void ScreenSession::grant_credits() {
  if (!s_.helper || !s_.streaming) return;
  const auto window = credit_window();
  if (!window || s_.credits_held >= *window) return;
  send_to_helper(to_helper::AddCredits{*window - s_.credits_held});
  s_.credits_held = *window;  // credits are never taken back
}

void ScreenSession::request_keyframe(MonoTime now) {
  if (!s_.helper || !s_.streaming) return;
  const bool wanted = std::any_of(s_.viewers.begin(), s_.viewers.end(), [](const auto& entry) {
    return entry.second.watching && entry.second.wait_keyframe;
  });
  if (!wanted) return;
  if (!s_.last_keyframe_request || now - *s_.last_keyframe_request >= params_.keyframe_spacing) {
    send_to_helper(to_helper::RequestKeyframe{});
    s_.last_keyframe_request = now;
    s_.keyframe_retry_due.reset();
  } else {
    s_.keyframe_retry_due = *s_.last_keyframe_request + params_.keyframe_spacing;
  }
}

void ScreenSession::queue_to_viewer(std::uint64_t viewer, proto::VideoMsg msg, MonoTime now) {
  auto it = s_.viewers.find(viewer);
  if (it == s_.viewers.end()) return;
  auto& v = it->second;
  if (supersedes(msg)) {
    std::erase_if(v.pending, [&](const proto::VideoMsg& queued) { return queued.index() == msg.index(); });
  }
  if (v.pending.size() >= CONTROL_QUEUE) v.pending.pop_front();
  v.pending.push_back(std::move(msg));
  if (flush_viewer_queue(v)) return;
  v.wait_keyframe = true;
  if (!s_.flush_retry_due) s_.flush_retry_due = now + params_.flush_retry;
}

bool ScreenSession::flush_viewer_queue(ViewerState& viewer) {
  while (!viewer.pending.empty()) {
    switch (viewer.frames.try_push(video_frame(viewer.pending.front()))) {
      case rt::PushResult::Pushed: viewer.pending.pop_front(); break;
      case rt::PushResult::Full: return false;
      case rt::PushResult::Closed:
        viewer.pending.clear();  // the connection is ending
        return true;
    }
  }
  return true;
}

void ScreenSession::flush_step(MonoTime now) {
  bool drained = false;
  bool left = false;
  for (auto& [id, v] : s_.viewers) {
    if (v.pending.empty()) continue;
    if (flush_viewer_queue(v)) {
      drained = true;
    } else {
      left = true;
    }
  }
  if (drained) request_keyframe(now);  // those viewers were set to wait for a keyframe
  if (left) {
    s_.flush_retry_due = now + params_.flush_retry;
  } else {
    s_.flush_retry_due.reset();
  }
}

void ScreenSession::send_to_viewer(ViewerState& viewer, const proto::VideoMsg& msg) {
  (void)viewer.frames.try_push(video_frame(msg));  // lost when the queue is full or closed
}

void ScreenSession::statistics_step(MonoTime now) {
  const float window = seconds_of(now - s_.stats_window_start);
  const float ratio = congestion_ratio(now);
  std::uint32_t peak = 0;
  for (auto& [id, v] : s_.viewers) {
    if (!v.watching) continue;
    const auto stats = window_stats(v.pacing.window_bytes, v.pacing.window_frames, window);
    v.pacing.window_bytes = 0;
    v.pacing.window_frames = 0;
    send_to_viewer(v, video::Stats{stats.fps, stats.kbps, v.pacing.median_rtt()});
    peak = std::max(peak, stats.kbps);
  }
  const auto decision = s_.rate.on_feedback(ratio, peak, now);
  if (decision.changed) send_to_helper(to_helper::SetRate{decision.fps, decision.kbps});
}

// ---- Rate control

void ScreenSession::account_stall(MonoTime now) {
  const auto window = credit_window();
  const bool stalled = s_.streaming && watching_count() > 0 && window.value_or(0) == 0;
  if (stalled) {
    if (!s_.stall_start) s_.stall_start = now;
  } else if (s_.stall_start) {
    s_.stall_time += now - *s_.stall_start;
    s_.stall_start.reset();
  }
}

float ScreenSession::congestion_ratio(MonoTime now) {
  const float window = seconds_of(now - s_.stats_window_start);
  if (s_.stall_start) {  // the open stall goes on into the next window
    s_.stall_time += now - *s_.stall_start;
    s_.stall_start = now;
  }
  float ratio = window > 0 ? seconds_of(s_.stall_time) / window : 0.0f;
  s_.stall_time = {};
  s_.stats_window_start = now;

  const bool behind = std::any_of(s_.viewers.begin(), s_.viewers.end(), [&](const auto& entry) {
    const auto& v = entry.second;
    if (!v.watching) return false;
    const auto oldest = v.pacing.oldest_send();
    const std::uint32_t age = oldest ? whole_ms(now - *oldest) : 0;
    const auto threshold = lag_threshold_ms(v.pacing.min_rtt_prev, v.pacing.min_rtt_cur);
    return std::max(age, v.pacing.median_rtt()) > threshold;
  });
  if (!behind) return 0.0f;
  if (keyframe_explains_stall(s_.last_keyframe, s_.prev_keyframe, now)) ratio = 0.0f;
  return ratio;
}

}  // namespace agent::screen
