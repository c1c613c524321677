#pragma once

// The two sides of the one video stream: each viewer's share of it, with the control messages that must reach
// that viewer before any more video, and the helper's stream as the session has asked for it. Each rule of the
// frame flow that concerns one of them is an operation here.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "agent/outgoing.hpp"
#include "base/clock.hpp"
#include "proto/agent_msg.hpp"
#include "screen/pacing.hpp"

namespace agent::screen {

// A control message for the Video channel.
OutgoingFrame video_frame(const proto::VideoMsg& msg);

// One viewer's share of the video: whether it watches, its frames in flight, whether it is set aside (lagging),
// and whether it waits for a keyframe.
class ViewerStream {
 public:
  bool watching() const { return watching_; }
  bool lagging() const { return lagging_; }
  // It gets frames, and its room counts for the credits.
  bool eligible() const { return watching_ && !lagging_; }
  bool waits_for_keyframe() const { return wait_keyframe_; }
  const FramePacing& pacing() const { return pacing_; }

  // StartView: it takes the stream from the next keyframe.
  void watch();
  // StopView: it no longer watches, and nothing of its stream is kept.
  void unwatch();
  // The stream begins again for it (a new stream header, the helper gone, StopView): nothing in flight, not set
  // aside, waiting for the next keyframe.
  void restart();
  // It missed a frame, or a control message must reach it first: it waits for the next keyframe.
  void skip_to_keyframe() { wait_keyframe_ = true; }

  enum class Offer {
    Send,    // a frame goes to it: seq next_seq()
    Skip,    // it waits for a keyframe
    NoRoom,  // it has a full window: it now waits for a keyframe, and one is wanted
  };
  Offer offer(bool keyframe);
  std::uint32_t next_seq() const { return pacing_.next_seq(); }
  // The frame offered went out.
  void sent(bool keyframe, base::MonoTime now, std::size_t bytes);
  // Its connection's queue was full: it is set aside when it has frames in flight, and waits for a keyframe.
  void queue_full();

  // A cumulative acknowledgement. True when it returns from being set aside: it then waits for a keyframe.
  bool ack(std::uint32_t seq, base::MonoTime now, base::MonoClock::duration min_rtt_window);
  // Sets it aside, when eligible, once its oldest frame in flight is `limit` old; true when it was set aside.
  bool set_aside_if_behind(base::MonoTime now, base::MonoClock::duration limit);
  // When set_aside_if_behind would act; none while it is not eligible or has nothing in flight.
  std::optional<base::MonoTime> lag_deadline(base::MonoClock::duration limit) const;
  // Frames it can still take.
  std::uint32_t room() const { return pacing_.room(); }
  // Whether its frames or round trips are longer than its own fastest round trips allow (rate control).
  bool behind(base::MonoTime now) const;
  // The statistics of the window that ends, over `seconds`, with its median round trip; the next window starts.
  proto::video::Stats end_window(float seconds);

 private:
  FramePacing pacing_;
  bool watching_ = false;
  bool lagging_ = false;
  bool wait_keyframe_ = true;
};

// The messages that must reach one viewer in order and before any more video (stream header, unavailability,
// privacy state, notices, monitors), held while its connection's queue is full.
class ControlQueue {
 public:
  bool empty() const { return pending_.empty(); }
  const std::deque<proto::VideoMsg>& messages() const { return pending_; }
  // A StreamStart, Unavailable or PrivacyState replaces any queued one of its kind; beyond CONTROL_QUEUE
  // messages the oldest goes.
  void push(proto::VideoMsg msg);
  // Sends in order what waits, until the connection's queue is full. True when nothing is left waiting; a
  // closed connection takes everything away.
  bool flush(const FrameSender& frames);
  void clear() { pending_.clear(); }

 private:
  std::deque<proto::VideoMsg> pending_;
};

struct StreamHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string encoder;
};

// The current helper's stream as the session has asked for it: Start sent (streaming), its header awaited or
// come, and the credits the helper holds. A new helper begins without one.
class HelperStream {
 public:
  bool streaming() const { return streaming_; }
  std::uint32_t credits_held() const { return credits_held_; }
  // The running stream's header, for late watchers.
  const std::optional<StreamHeader>& header() const { return header_; }

  // Start was sent: packets are dropped until the stream's header, and the helper holds no credits.
  void start();
  // The stream's header came. It streams, and the header is kept, only while somebody watches.
  void header_came(StreamHeader header, bool watched);
  // Stop was sent: nothing streams, the helper holds no credits, and no header is kept.
  void drop();
  // The helper cannot stream: the header describes nothing any more.
  void forget_header() { header_.reset(); }
  // A packet of the helper's: false when it is dropped (nothing streams, or the header has not come), else it
  // used up one credit.
  bool take_packet();
  // Credits up to `window` for the tightest viewer: how many to grant, none when the helper holds enough or
  // nothing streams. Credits are never taken back.
  std::optional<std::uint32_t> grant(std::uint32_t window);

 private:
  bool streaming_ = false;
  bool awaiting_header_ = false;
  std::uint32_t credits_held_ = 0;
  std::optional<StreamHeader> header_;
};

}  // namespace agent::screen
