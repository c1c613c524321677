#include "server/session.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "base/overload.hpp"
#include "proto/agent_msg.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/bell.hpp"
#include "runtime/queue.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "runtime/strand_check.hpp"

namespace agent {

namespace {

// The session's screen link; released once, whichever way the session ends.
class ViewerLink {
 public:
  explicit ViewerLink(std::unique_ptr<ScreenViewer> viewer) : viewer_(std::move(viewer)) {}
  ViewerLink(const ViewerLink&) = delete;
  ViewerLink& operator=(const ViewerLink&) = delete;
  ~ViewerLink() { release(); }

  ScreenViewer& operator*() const { return *viewer_; }
  ScreenViewer* operator->() const { return viewer_.get(); }
  void release() {
    if (viewer_) {
      viewer_->release();
      viewer_.reset();
    }
  }

 private:
  std::unique_ptr<ScreenViewer> viewer_;
};

OutgoingFrame control_frame(const proto::ControlMsg& msg) {
  return OutgoingFrame{proto::Channel::Control, proto::encode_control_msg(msg)};
}

// Wakes when either queue holds a frame or has ended; takes nothing.
asio::awaitable<void> wait_for_outgoing(OutgoingQueue::Receiver& priority, OutgoingQueue::Receiver& normal) {
  auto exec = co_await asio::this_coro::executor;
  if (priority.is_ended()) {
    co_await normal.async_wait_nonempty(exec, asio::use_awaitable);
    co_return;
  }
  // Once per frame written when the queues run dry, so the cheap form that spawns nothing.
  auto priority_frame = [&priority](auto ex, auto done) { return priority.async_wait_nonempty(ex, std::move(done)); };
  auto normal_frame = [&normal](auto ex, auto done) { return normal.async_wait_nonempty(ex, std::move(done)); };
  co_await rt::first_ready(std::move(priority_frame), std::move(normal_frame));
}

// Rings `bell` when `alarm` reaches the time it was last set to, then waits for it to be set again. The
// wait stays armed while the session loop waits for frames one after another, so arming it costs a
// system call only when the time changes, not at every wait.
asio::awaitable<void> alarm_task(std::shared_ptr<asio::steady_timer> alarm, rt::Bell::Sender bell) {
  for (;;) {
    const auto set_for = alarm->expiry();
    auto [ec] = co_await alarm->async_wait(rt::AS_TUPLE);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (ec) continue;  // set again: wait for the new time
    (void)bell.try_push(std::monostate{});
    // Unless it was set again after it went off, nothing is due until the loop sets it.
    if (alarm->expiry() == set_for) alarm->expires_at(asio::steady_timer::time_point::max());
  }
}

std::string_view refusal_text(proto::Channel channel) {
  switch (channel) {
    case proto::Channel::Control: return UNEXPECTED_CONTROL;
    case proto::Channel::Command: return UNDECODABLE_COMMAND;
    case proto::Channel::Video: return UNDECODABLE_VIDEO;
    case proto::Channel::Input: return UNDECODABLE_INPUT;
    case proto::Channel::File: return UNDECODABLE_FILE;
    case proto::Channel::Clipboard: return UNDECODABLE_CLIPBOARD;
  }
  return UNEXPECTED_CONTROL;
}

template <class Msg>
using Decoder = std::expected<Msg, proto::DecodeError> (*)(std::span<const std::uint8_t>);

class SessionLoop {
 public:
  SessionLoop(SessionSettings& settings, std::string& user, rt::CancellationToken& shutdown)
      : settings_(settings), user_(user), shutdown_(shutdown) {}

  asio::awaitable<DisconnectReason> run(tlsid::TlsStream stream) {
    auto exec = co_await asio::this_coro::executor;
    auto shared_stream = std::make_shared<tlsid::TlsStream>(std::move(stream));
    strand_ = shared_stream->get_executor();
    RT_ASSERT_ON_STRAND(strand_);

    auto incoming = IncomingQueue::make(INCOMING_QUEUE);
    auto spares = std::make_shared<SpareBuffers>();
    rt::TaskGuard reader(
        rt::spawn_abortable(exec, frame_reader_task(shared_stream, std::move(incoming.sender), spares)));
    auto& incoming_rx = incoming.receiver;

    auto priority = OutgoingQueue::make(PRIORITY_QUEUE);
    auto normal = OutgoingQueue::make(NORMAL_QUEUE);
    auto stop_writer = std::make_shared<std::atomic<bool>>(false);
    rt::TaskGuard writer(rt::spawn_abortable(exec, frame_writer_task(shared_stream, std::move(priority.receiver),
                                                                     std::move(normal.receiver), stop_writer, spares)));
    shared_stream.reset();  // the reader and the writer own it now; it closes when both have gone
    priority_ = std::move(priority.sender);
    normal_ = std::move(normal.sender);

    const SessionContext context{*normal_, user_, exec, std::move(spares)};
    auto commands = settings_.channels.commands(context);
    auto files = settings_.channels.files(context);
    ViewerLink viewer(settings_.screen->join(user_, *normal_));
    const auto viewer_token = viewer->token();
    PingState ping(base::MonoClock::now(), settings_.ping_interval, settings_.pong_timeout);
    // The loop waits on its bell and its incoming frames only: the alarm, the shutdown and the viewers'
    // disconnection ring the bell.
    auto [bell, rang] = rt::Bell::make(1);
    auto alarm = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
    rt::TaskGuard alarm_guard(rt::spawn_abortable(exec, alarm_task(alarm, bell)));
    rt::TaskGuard shutdown_watch(rt::spawn_abortable(exec, rt::ring_when_cancelled(shutdown_, bell)));
    rt::TaskGuard everyone_off_watch(rt::spawn_abortable(exec, rt::ring_when_cancelled(viewer_token, bell)));
    std::optional<base::MonoTime> alarm_set_for;

    DisconnectReason ended = reason::PeerClosed{};
    for (bool serving = true; serving;) {
      RT_ASSERT_ON_STRAND(strand_);
      // A ring only wakes the loop; what is due is read from the clock and the tokens below. After one the
      // alarm is set again, even for the same time.
      if (rang.try_pop()) alarm_set_for.reset();
      const auto now = base::MonoClock::now();
      const LoopReadiness ready{
          .pong_overdue = ping.pong_overdue(now),
          .frame_waiting = incoming_rx.size() > 0,
          .incoming_ended = incoming_rx.is_ended(),
          .shutdown = shutdown_.is_cancelled(),
          .disconnect_all = viewer_token.is_cancelled(),
          .tick_due = ping.tick_due(now),
      };
      switch (next_loop_event(ready)) {
        case LoopEvent::NoPong:
          ended = reason::NoPong{};
          serving = false;
          break;
        case LoopEvent::Shutdown:
          ended = reason::Shutdown{};
          serving = false;
          break;
        case LoopEvent::DisconnectAll:
          ended = reason::DisconnectAll{};
          serving = false;
          break;
        case LoopEvent::Tick: {
          const auto seq = ping.take_tick(now);
          // A full queue loses this Ping; the deadline already runs.
          if (priority_->try_push(control_frame(proto::control::Ping{seq})) == rt::PushResult::Closed) {
            ended = reason::PeerClosed{};
            serving = false;
          }
          break;
        }
        case LoopEvent::Incoming: {
          auto item = incoming_rx.try_pop();
          std::optional<DisconnectReason> end;
          if (!item) {
            end = reason::PeerClosed{};
          } else if (!*item) {
            end = disconnect_reason_from_read_error(std::move(item->error()));
          } else {
            end = co_await handle_frame(std::move(**item), ping, *commands, *files, *viewer);
          }
          if (end) {
            ended = std::move(*end);
            serving = false;
          }
          break;
        }
        case LoopEvent::Wait: {
          // Whichever comes first; the next pass looks at everything again.
          // Once per frame when frames come one at a time, so the cheap form that spawns nothing.
          if (alarm_set_for != ping.next_wake()) {
            alarm_set_for = ping.next_wake();
            alarm->expires_at(*alarm_set_for);
          }
          auto news = [&rang](auto ex, auto done) { return rang.async_wait_nonempty(ex, std::move(done)); };
          auto frame = [&incoming_rx](auto ex, auto done) {
            return incoming_rx.async_wait_nonempty(ex, std::move(done));
          };
          co_await rt::first_ready(std::move(news), std::move(frame));
          break;
        }
      }
    }

    // The end, in this order: no more reading, leave the screen, end the commands, let the transfers
    // wind down while the writer still runs, then stop writing; queued frames are dropped.
    reader.abort();
    incoming_rx.drop();
    viewer.release();
    commands.reset();
    co_await files->shutdown();
    files.reset();
    priority_.reset();
    normal_.reset();
    stop_writer->store(true);
    writer.abort();
    co_return ended;
  }

 private:
  template <class Msg>
  static std::optional<Msg> decode(const proto::Frame& frame, Decoder<Msg> decoder) {
    auto msg = decoder(frame.payload);
    if (!msg) return std::nullopt;
    return std::move(*msg);
  }

  asio::awaitable<std::optional<DisconnectReason>> handle_frame(proto::Frame frame, PingState& ping,
                                                                CommandChannel& commands, FileChannel& files,
                                                                ScreenViewer& viewer) {
    RT_ASSERT_ON_STRAND(strand_);
    const DisconnectReason refused = reason::Violation{refusal_text(frame.channel)};
    switch (frame.channel) {
      case proto::Channel::Control: {
        auto msg = decode<proto::ControlMsg>(frame, &proto::decode_control_msg);
        if (!msg) co_return refused;
        co_return route_control(*msg, ping, refused);
      }
      case proto::Channel::Command: {
        auto msg = decode<proto::CommandMsg>(frame, &proto::decode_command_msg);
        if (!msg) co_return refused;
        auto routed = route_command(std::move(*msg), commands);
        co_await std::move(routed);
        co_return std::nullopt;
      }
      case proto::Channel::Video: {
        auto msg = decode<proto::VideoMsg>(frame, &proto::decode_video_msg);
        if (!msg) co_return refused;
        viewer.control(std::move(*msg));
        co_return std::nullopt;
      }
      case proto::Channel::Input: {
        auto msg = decode<proto::InputMsg>(frame, &proto::decode_input_msg);
        if (!msg) co_return refused;
        viewer.input(std::move(*msg));
        co_return std::nullopt;
      }
      case proto::Channel::File: {
        // A Chunk's data stays in the frame's payload; only its head is read here.
        if (const auto chunk = proto::find_file_chunk(frame.payload)) {
          auto routed = files.chunk_in_payload(chunk->id, std::move(frame.payload), chunk->data_at);
          co_await std::move(routed);
          co_return std::nullopt;
        }
        auto msg = decode<proto::FileMsg>(frame, &proto::decode_file_msg);
        if (!msg) co_return refused;
        auto routed = route_file(std::move(*msg), files);
        co_await std::move(routed);
        co_return std::nullopt;
      }
      case proto::Channel::Clipboard: {
        auto msg = decode<proto::ClipboardMsg>(frame, &proto::decode_clipboard_msg);
        if (!msg) co_return refused;
        std::visit(base::Overload{[&](proto::clipboard::Text& text) { viewer.clipboard(std::move(text.text)); }}, *msg);
        co_return std::nullopt;
      }
    }
    co_return refused;  // read_frame refuses every other channel byte
  }

  // Ping and Pong are the only Control messages of a session; the rest belong to the handshake or go
  // only to the viewer.
  std::optional<DisconnectReason> route_control(const proto::ControlMsg& msg, PingState& ping,
                                                const DisconnectReason& refused) {
    RT_ASSERT_ON_STRAND(strand_);
    const auto refuse = [&] { return std::optional<DisconnectReason>(refused); };
    return std::visit(
        base::Overload{
            [&](const proto::control::Ping& p) -> std::optional<DisconnectReason> {
              if (priority_->try_push(control_frame(proto::control::Pong{p.value})) == rt::PushResult::Closed) {
                return reason::PeerClosed{};
              }
              return std::nullopt;
            },
            [&](const proto::control::Pong&) -> std::optional<DisconnectReason> {
              ping.pong();
              return std::nullopt;
            },
            [&](const proto::control::Hello&) { return refuse(); },
            [&](const proto::control::Welcome&) { return refuse(); },
            [&](const proto::control::Auth&) { return refuse(); },
            [&](const proto::control::AuthOk&) { return refuse(); },
            [&](const proto::control::AuthFailed&) { return refuse(); },
            [&](const proto::control::VersionMismatch&) { return refuse(); },
        },
        msg);
  }

  // The work a Command message asks for, not yet started. Output, Exit and Error are the agent's own
  // replies: from a viewer they are ignored.
  static asio::awaitable<void> route_command(proto::CommandMsg msg, CommandChannel& commands) {
    return std::visit(
        base::Overload{
            [&](proto::command::Run& run) { return commands.start_command(run.id, std::move(run.script), false); },
            [&](proto::command::RunAsUser& run) { return commands.start_command(run.id, std::move(run.script), true); },
            [&](const proto::command::Cancel& cancel) {
              commands.cancel(cancel.id);
              return rt::nothing();
            },
            [](const proto::command::Output&) { return rt::nothing(); },
            [](const proto::command::Exit&) { return rt::nothing(); },
            [](const proto::command::Error&) { return rt::nothing(); },
        },
        msg);
  }

  // The work a File message asks for, not yet started. Listing, UploadReady, DownloadBegin, DownloadEnd,
  // UploadDone and Error only go to the viewer: from a viewer they are ignored.
  static asio::awaitable<void> route_file(proto::FileMsg msg, FileChannel& files) {
    return std::visit(base::Overload{
                          [&](proto::file::List& m) { return files.list(std::move(m)); },
                          [&](proto::file::UploadStart& m) { return files.start_upload(std::move(m)); },
                          [&](proto::file::UploadEnd& m) { return files.upload_end(std::move(m)); },
                          [&](proto::file::Download& m) { return files.start_download(std::move(m)); },
                          [&](proto::file::Cancel& m) { return files.cancel(std::move(m)); },
                          [&](proto::file::Chunk& m) { return files.chunk(std::move(m)); },
                          [&](proto::file::Ack& m) { return files.ack(std::move(m)); },
                          [](const proto::file::Listing&) { return rt::nothing(); },
                          [](const proto::file::UploadReady&) { return rt::nothing(); },
                          [](const proto::file::DownloadBegin&) { return rt::nothing(); },
                          [](const proto::file::DownloadEnd&) { return rt::nothing(); },
                          [](const proto::file::UploadDone&) { return rt::nothing(); },
                          [](const proto::file::Error&) { return rt::nothing(); },
                      },
                      msg);
  }

  asio::any_io_executor strand_;  // the connection's, where everything here runs
  SessionSettings& settings_;
  std::string& user_;
  rt::CancellationToken& shutdown_;
  std::optional<OutgoingQueue::Sender> priority_;
  std::optional<OutgoingQueue::Sender> normal_;
};

}  // namespace

LoopEvent next_loop_event(const LoopReadiness& ready) {
  if (ready.pong_overdue && !ready.frame_waiting) return LoopEvent::NoPong;
  if (ready.shutdown) return LoopEvent::Shutdown;
  if (ready.disconnect_all) return LoopEvent::DisconnectAll;
  if (ready.tick_due) return LoopEvent::Tick;
  if (ready.frame_waiting || ready.incoming_ended) return LoopEvent::Incoming;
  return LoopEvent::Wait;
}

PingState::PingState(base::MonoTime start, Duration interval, Duration pong_timeout)
    : interval_(interval), pong_timeout_(pong_timeout), next_tick_(start + interval) {}

std::uint64_t PingState::take_tick(base::MonoTime now) {
  ++ping_seq_;
  if (!pong_deadline_) pong_deadline_ = now + pong_timeout_;
  next_tick_ += interval_;
  return ping_seq_;
}

base::MonoTime PingState::next_wake() const {
  return pong_deadline_ ? std::min(next_tick_, *pong_deadline_) : next_tick_;
}

std::optional<OutgoingFrame> take_outgoing(OutgoingQueue::Receiver& priority, OutgoingQueue::Receiver& normal) {
  if (auto frame = priority.try_pop()) return frame;
  return normal.try_pop();
}

asio::awaitable<void> frame_reader_task(std::shared_ptr<tlsid::TlsStream> stream, IncomingQueue::Sender incoming,
                                        std::shared_ptr<SpareBuffers> spares) {
  proto::Bytes spare;
  for (;;) {
    if (spare.capacity() == 0) spare = spares->take();
    IncomingItem item = co_await proto::read_frame(*stream, proto::MAX_FRAME, &spare);
    const bool failed = !item;
    const bool queued = co_await incoming.async_push(std::move(item));
    if (!queued || failed) co_return;
  }
}

asio::awaitable<void> frame_writer_task(std::shared_ptr<tlsid::TlsStream> stream, OutgoingQueue::Receiver priority,
                                        OutgoingQueue::Receiver normal, std::shared_ptr<std::atomic<bool>> stop,
                                        std::shared_ptr<SpareBuffers> spares) {
  for (;;) {
    if (stop->load()) co_return;
    if (auto next = take_outgoing(priority, normal)) {
      auto written = co_await proto::write_frame(*stream, next->channel, next->payload);
      if (!written) co_return;
      // A download's chunk, sent: its buffer holds the next one read.
      if (spares && next->channel == proto::Channel::File) spares->give(std::move(next->payload));
      continue;
    }
    if (normal.is_ended()) co_return;
    co_await wait_for_outgoing(priority, normal);
  }
}

asio::awaitable<DisconnectReason> run_session(tlsid::TlsStream stream, SessionSettings settings, std::string user,
                                              rt::CancellationToken shutdown) {
  SessionLoop loop(settings, user, shutdown);
  co_return co_await loop.run(std::move(stream));
}

}  // namespace agent
