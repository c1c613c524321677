// The screen session's frame flow and rate control: credits, acknowledgements, control queues, statistics.

#include <algorithm>

#include "proto/frame.hpp"
#include "screen/session_core.hpp"

namespace agent::screen {

namespace {

namespace to_helper = proto::agent_to_helper;

}  // namespace

void ScreenSession::forward_packet(bool keyframe, const proto::Bytes& data, MonoTime now) {
  // Between Start and the stream's header nothing is forwarded, and nothing counts against the credits.
  if (!s_.helper->stream.take_packet()) return;
  if (keyframe) {
    s_.prev_keyframe = s_.last_keyframe;
    s_.last_keyframe = now;
  }
  bool keyframe_wanted = false;
  std::vector<std::uint64_t> closed;
  for (auto& [id, v] : s_.viewers) {
    if (!v.stream.eligible()) continue;
    if (!v.pending.empty()) {
      v.stream.skip_to_keyframe();  // control messages are never overtaken by video
      continue;
    }
    switch (v.stream.offer(keyframe)) {
      case ViewerStream::Offer::Skip: continue;
      case ViewerStream::Offer::NoRoom: keyframe_wanted = true; continue;
      case ViewerStream::Offer::Send: break;
    }
    // The one copy of the packet this viewer costs: its own sequence number goes in front of it.
    OutgoingFrame frame{proto::Channel::Video, proto::encode_video_frame(v.stream.next_seq(), keyframe, data)};
    switch (v.frames.try_push(std::move(frame))) {
      case rt::PushResult::Pushed: v.stream.sent(keyframe, now, data.size()); break;
      case rt::PushResult::Full:
        v.stream.queue_full();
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
  if (it->second.stream.ack(seq, now, params_.min_rtt_window)) request_keyframe(now);
}

void ScreenSession::mark_lagging_viewers(MonoTime now) {
  if (watching_count() < 2) return;  // a single watcher is set aside only by a full queue
  bool changed = false;
  for (auto& [id, v] : s_.viewers) changed = v.stream.set_aside_if_behind(now, params_.lag_limit) || changed;
  if (changed) grant_credits();
}

std::optional<std::uint32_t> ScreenSession::credit_window() const {
  std::optional<std::uint32_t> window;
  for (const auto& [id, v] : s_.viewers) {
    if (v.stream.eligible()) window = std::min(window.value_or(FRAME_WINDOW), v.stream.room());
  }
  return window;
}

void ScreenSession::grant_credits() {
  if (!s_.helper) return;
  const auto window = credit_window();
  if (!window) return;
  if (const auto more = s_.helper->stream.grant(*window)) send_to_helper(to_helper::AddCredits{*more});
}

void ScreenSession::request_keyframe(MonoTime now) {
  if (!s_.streaming()) return;
  const bool wanted = std::any_of(s_.viewers.begin(), s_.viewers.end(), [](const auto& entry) {
    return entry.second.stream.watching() && entry.second.stream.waits_for_keyframe();
  });
  if (!wanted) return;
  auto& last_request = s_.helper->last_keyframe_request;
  if (!last_request || now - *last_request >= params_.keyframe_spacing) {
    send_to_helper(to_helper::RequestKeyframe{});
    last_request = now;
    s_.keyframe_retry_due.reset();
  } else {
    s_.keyframe_retry_due = *last_request + params_.keyframe_spacing;
  }
}

void ScreenSession::queue_to_viewer(std::uint64_t viewer, proto::VideoMsg msg, MonoTime now) {
  auto it = s_.viewers.find(viewer);
  if (it == s_.viewers.end()) return;
  auto& v = it->second;
  v.pending.push(std::move(msg));
  if (v.pending.flush(v.frames)) return;
  v.stream.skip_to_keyframe();
  if (!s_.flush_retry_due) s_.flush_retry_due = now + params_.flush_retry;
}

void ScreenSession::flush_step(MonoTime now) {
  bool drained = false;
  bool left = false;
  for (auto& [id, v] : s_.viewers) {
    if (v.pending.empty()) continue;
    if (v.pending.flush(v.frames)) {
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
  const float window = s_.stall.seconds(now);
  const float ratio = congestion_ratio(now);
  std::uint32_t peak = 0;
  for (auto& [id, v] : s_.viewers) {
    if (!v.stream.watching()) continue;
    const auto stats = v.stream.end_window(window);
    send_to_viewer(v, stats);
    peak = std::max(peak, stats.kbps);
  }
  const auto decision = s_.rate.on_feedback(ratio, peak, now);
  if (decision.changed) send_to_helper(to_helper::SetRate{decision.fps, decision.kbps});
}

// ---- Rate control

bool ScreenSession::stalled() const {
  return s_.streaming() && watching_count() > 0 && credit_window().value_or(0) == 0;
}

void ScreenSession::account_stall(MonoTime now) { s_.stall.account(stalled(), now); }

float ScreenSession::congestion_ratio(MonoTime now) {
  float ratio = s_.stall.end(now);
  const bool behind = std::any_of(s_.viewers.begin(), s_.viewers.end(), [&](const auto& entry) {
    return entry.second.stream.watching() && entry.second.stream.behind(now);
  });
  if (!behind) return 0.0f;
  if (keyframe_explains_stall(s_.last_keyframe, s_.prev_keyframe, now)) ratio = 0.0f;
  return ratio;
}

}  // namespace agent::screen
