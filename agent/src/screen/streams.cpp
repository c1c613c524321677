#include "screen/streams.hpp"

#include <algorithm>

#include "screen/rate_control.hpp"

namespace agent::screen {

namespace {

bool supersedes(const proto::VideoMsg& msg) {
  return std::holds_alternative<proto::video::StreamStart>(msg) ||
         std::holds_alternative<proto::video::Unavailable>(msg) ||
         std::holds_alternative<proto::video::PrivacyState>(msg);
}

}  // namespace

OutgoingFrame video_frame(const proto::VideoMsg& msg) {
  return OutgoingFrame{proto::Channel::Video, proto::encode_video_msg(msg)};
}

// ---- ViewerStream

void ViewerStream::watch() {
  watching_ = true;
  wait_keyframe_ = true;
}

void ViewerStream::unwatch() {
  watching_ = false;
  restart();
}

void ViewerStream::restart() {
  pacing_.forget_in_flight();
  lagging_ = false;
  wait_keyframe_ = true;
}

ViewerStream::Offer ViewerStream::offer(bool keyframe) {
  if (wait_keyframe_ && !keyframe) return Offer::Skip;
  if (pacing_.room() == 0) {
    wait_keyframe_ = true;
    return Offer::NoRoom;
  }
  return Offer::Send;
}

void ViewerStream::sent(bool keyframe, base::MonoTime now, std::size_t bytes) {
  (void)pacing_.sent(now, bytes);
  if (keyframe) wait_keyframe_ = false;
}

void ViewerStream::queue_full() {
  if (!pacing_.in_flight().empty()) lagging_ = true;
  wait_keyframe_ = true;
}

bool ViewerStream::ack(std::uint32_t seq, base::MonoTime now, base::MonoClock::duration min_rtt_window) {
  pacing_.acknowledged(seq, now, min_rtt_window);
  if (!lagging_ || !pacing_.in_flight().empty()) return false;
  lagging_ = false;
  wait_keyframe_ = true;
  return true;
}

bool ViewerStream::set_aside_if_behind(base::MonoTime now, base::MonoClock::duration limit) {
  const auto due = lag_deadline(limit);
  if (!due || now < *due) return false;
  lagging_ = true;
  return true;
}

std::optional<base::MonoTime> ViewerStream::lag_deadline(base::MonoClock::duration limit) const {
  if (!eligible()) return std::nullopt;
  const auto oldest = pacing_.oldest_send();
  if (!oldest) return std::nullopt;
  return *oldest + limit;
}

bool ViewerStream::behind(base::MonoTime now) const {
  const auto oldest = pacing_.oldest_send();
  const std::uint32_t age = oldest ? whole_ms(now - *oldest) : 0;
  const auto threshold = lag_threshold_ms(pacing_.min_rtt_prev(), pacing_.min_rtt_cur());
  return std::max(age, pacing_.median_rtt()) > threshold;
}

proto::video::Stats ViewerStream::end_window(float seconds) {
  const auto stats = pacing_.end_window(seconds);
  return proto::video::Stats{stats.fps, stats.kbps, pacing_.median_rtt()};
}

// ---- ControlQueue

void ControlQueue::push(proto::VideoMsg msg) {
  if (supersedes(msg)) {
    std::erase_if(pending_, [&](const proto::VideoMsg& queued) { return queued.index() == msg.index(); });
  }
  if (pending_.size() >= CONTROL_QUEUE) pending_.pop_front();
  pending_.push_back(std::move(msg));
}

bool ControlQueue::flush(const FrameSender& frames) {
  while (!pending_.empty()) {
    switch (frames.try_push(video_frame(pending_.front()))) {
      case rt::PushResult::Pushed: pending_.pop_front(); break;
      case rt::PushResult::Full: return false;
      case rt::PushResult::Closed:
        pending_.clear();  // the connection is ending
        return true;
    }
  }
  return true;
}

// ---- HelperStream

void HelperStream::start() {
  streaming_ = true;
  awaiting_header_ = true;
  credits_held_ = 0;
}

void HelperStream::header_came(StreamHeader header, bool watched) {
  awaiting_header_ = false;
  streaming_ = watched;
  if (watched) header_ = std::move(header);
}

void HelperStream::drop() {
  streaming_ = false;
  awaiting_header_ = false;
  credits_held_ = 0;
  header_.reset();
}

bool HelperStream::take_packet() {
  if (!streaming_ || awaiting_header_) return false;
  if (credits_held_ > 0) --credits_held_;
  return true;
}

std::optional<std::uint32_t> HelperStream::grant(std::uint32_t window) {
  if (!streaming_ || credits_held_ >= window) return std::nullopt;
  const auto more = window - credits_held_;
  credits_held_ = window;
  return more;
}

}  // namespace agent::screen
