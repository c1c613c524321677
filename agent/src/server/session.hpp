#pragma once

// The authenticated session: a reader task fills the incoming queue, a writer task drains the priority
// queue before the normal queue, and the loop between them keeps the connection alive with Ping/Pong
// and routes each frame to the service of its channel.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/outgoing.hpp"
#include "agent/screen_link.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "channels.hpp"
#include "proto/frame.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/queue.hpp"
#include "server/disconnect.hpp"
#include "tlsid/tls_stream.hpp"

namespace agent {

inline constexpr std::size_t INCOMING_QUEUE = 1;
inline constexpr std::size_t PRIORITY_QUEUE = 8;
inline constexpr std::size_t NORMAL_QUEUE = 256;

// A received frame, or the failure that ended reading.
using IncomingItem = base::Result<proto::Frame, proto::FrameError>;
using IncomingQueue = rt::AsyncQueue<IncomingItem>;

// The refusal texts for a payload that its channel's decoder does not accept.
inline constexpr std::string_view UNEXPECTED_CONTROL = "인증 뒤 예상치 못한 제어 메시지";
inline constexpr std::string_view UNDECODABLE_COMMAND = "해석할 수 없는 명령 메시지";
inline constexpr std::string_view UNDECODABLE_VIDEO = "해석할 수 없는 화면 메시지";
inline constexpr std::string_view UNDECODABLE_INPUT = "해석할 수 없는 입력 메시지";
inline constexpr std::string_view UNDECODABLE_FILE = "해석할 수 없는 파일 메시지";
inline constexpr std::string_view UNDECODABLE_CLIPBOARD = "해석할 수 없는 클립보드 메시지";

struct SessionSettings {
  Duration ping_interval{};
  Duration pong_timeout{};
  std::shared_ptr<ScreenSessionHandle> screen;
  ChannelHandlers channels;
};

// Serves an authenticated connection until it ends. Runs on the connection's strand (checked in debug
// builds); the reader and writer tasks join it there.
asio::awaitable<DisconnectReason> run_session(tlsid::TlsStream stream, SessionSettings settings, std::string user,
                                              rt::CancellationToken shutdown);

// Reads frames of up to MAX_FRAME bytes into `incoming`; the first failure is queued too and ends it.
asio::awaitable<void> frame_reader_task(std::shared_ptr<tlsid::TlsStream> stream, IncomingQueue::Sender incoming,
                                        std::shared_ptr<SpareBuffers> spares);

// Writes one frame at a time, priority first, until the normal queue ends, a write fails or `stop` is
// set. Its end closes both queues for their senders. The payloads of File frames it has sent go to `spares`.
asio::awaitable<void> frame_writer_task(std::shared_ptr<tlsid::TlsStream> stream, OutgoingQueue::Receiver priority,
                                        OutgoingQueue::Receiver normal, std::shared_ptr<std::atomic<bool>> stop,
                                        std::shared_ptr<SpareBuffers> spares);

// The writer's choice: the priority queue whenever it holds a frame, else the normal queue.
[[nodiscard]] std::optional<OutgoingFrame> take_outgoing(OutgoingQueue::Receiver& priority,
                                                         OutgoingQueue::Receiver& normal);

// ---- The loop's decisions, apart from the waiting.

// What the loop sees at the start of a pass.
struct LoopReadiness {
  bool pong_overdue = false;    // the pong deadline is set and has passed
  bool frame_waiting = false;   // the incoming queue holds an item
  bool incoming_ended = false;  // the incoming queue is closed and empty
  bool shutdown = false;
  bool disconnect_all = false;
  bool tick_due = false;
};

enum class LoopEvent { NoPong, Shutdown, DisconnectAll, Tick, Incoming, Wait };

// The first ready event in priority order. An overdue pong counts only while no frame is waiting, so a
// Pong that has already arrived is handled first.
[[nodiscard]] LoopEvent next_loop_event(const LoopReadiness& ready);

// The agent's Pings: a periodic schedule whose missed ticks come due one after another, and the deadline
// that runs from the oldest unanswered Ping.
class PingState {
 public:
  PingState(base::MonoTime start, Duration interval, Duration pong_timeout);

  [[nodiscard]] bool tick_due(base::MonoTime now) const { return now >= next_tick_; }
  // Takes one due tick and yields the value of its Ping.
  [[nodiscard]] std::uint64_t take_tick(base::MonoTime now);
  // Any Pong clears the deadline; its value is not compared.
  void pong() { pong_deadline_.reset(); }
  [[nodiscard]] bool pong_overdue(base::MonoTime now) const { return pong_deadline_ && now >= *pong_deadline_; }
  // The next moment something here comes due.
  [[nodiscard]] base::MonoTime next_wake() const;

  [[nodiscard]] std::uint64_t ping_seq() const { return ping_seq_; }
  [[nodiscard]] std::optional<base::MonoTime> pong_deadline() const { return pong_deadline_; }

 private:
  Duration interval_;
  Duration pong_timeout_;
  base::MonoTime next_tick_;
  std::uint64_t ping_seq_ = 0;
  std::optional<base::MonoTime> pong_deadline_;
};

}  // namespace agent
