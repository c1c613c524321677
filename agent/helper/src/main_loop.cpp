#include "main_loop.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <mutex>

#include "base/overload.hpp"
#include "platform/local_socket.hpp"
#include "proto/frame.hpp"
#include "proto/helper_pipe.hpp"
#include "runtime/race.hpp"
#include "runtime/task_scope.hpp"

namespace helper {

namespace {
std::mutex display_name_mutex;
std::optional<std::string> display_name_value;
}  // namespace

void set_display_name(std::string name) {
  std::lock_guard lock(display_name_mutex);
  if (!display_name_value) display_name_value = std::move(name);
}

std::string display_name() {
  std::lock_guard lock(display_name_mutex);
  return display_name_value.value_or("Pelloquarden");
}

asio::awaitable<std::optional<InboxItem>> read_agent_message(std::shared_ptr<Pipe> pipe) {
  auto msg = co_await proto::read_pipe_message<proto::AgentToHelper>(*pipe);
  if (msg) co_return InboxItem(std::move(*msg));
  if (msg.error().kind != base::IoKind::InvalidData) co_return std::nullopt;  // the agent went away
  co_return InboxItem(fmt::format(fmt::runtime(PIPE_FORMAT_VIOLATION), msg.error().text));
}

asio::awaitable<void> read_agent_pipe(std::shared_ptr<Pipe> pipe, rt::AsyncQueue<InboxItem>::Sender inbox) {
  for (;;) {
    auto item = co_await read_agent_message(pipe);
    if (!item) co_return;  // the inbox closes with this task's sender
    const bool last = std::holds_alternative<std::string>(*item);
    auto pushed = co_await inbox.async_push(std::move(*item));
    if (!pushed || last) co_return;  // the loop has gone, or nothing may follow invalid data
  }
}

namespace {

// Where the loop's items come from, in the order the fair choice goes round.
struct Sources {
  rt::AsyncQueue<InboxItem>::Receiver inbox;
  rt::AsyncQueue<proto::HelperToAgent>::Receiver capture;
  rt::AsyncQueue<std::string>::Receiver clipboard;
  rt::AsyncQueue<std::monostate>::Receiver clicks;
  rt::AsyncQueue<DesktopEvent>::Receiver desktop;
};

// What one pass of the loop handles.
namespace next {
struct FromAgent {
  proto::AgentToHelper msg;
};
struct InvalidData {
  std::string text;
};
struct AgentGone {};
struct Captured {
  proto::HelperToAgent msg;
};
struct CaptureEnded {};
struct ClipboardChanged {
  std::string text;
};
struct DisconnectClicked {};
struct FromDesktop {
  DesktopEvent event;
};
struct DeadlinePassed {};
// A side queue whose senders have all gone; the loop keeps one of each, so this cannot come.
struct SideQueueEnded {};
}  // namespace next
using Next = std::variant<next::FromAgent, next::InvalidData, next::AgentGone, next::Captured, next::CaptureEnded,
                          next::ClipboardChanged, next::DisconnectClicked, next::FromDesktop, next::DeadlinePassed,
                          next::SideQueueEnded>;

using Picked = std::variant<std::optional<InboxItem>, std::optional<proto::HelperToAgent>, std::optional<std::string>,
                            std::optional<std::monostate>, std::optional<DesktopEvent>>;

Next to_next(Picked picked) {
  return std::visit(base::Overload{
                        [](std::optional<InboxItem>& item) -> Next {
                          if (!item) return next::AgentGone{};
                          return std::visit(
                              base::Overload{
                                  [](proto::AgentToHelper& msg) -> Next { return next::FromAgent{std::move(msg)}; },
                                  [](std::string& text) -> Next { return next::InvalidData{std::move(text)}; },
                              },
                              *item);
                        },
                        [](std::optional<proto::HelperToAgent>& msg) -> Next {
                          if (!msg) return next::CaptureEnded{};
                          return next::Captured{std::move(*msg)};
                        },
                        [](std::optional<std::string>& text) -> Next {
                          if (!text) return next::SideQueueEnded{};
                          return next::ClipboardChanged{std::move(*text)};
                        },
                        [](std::optional<std::monostate>& click) -> Next {
                          if (!click) return next::SideQueueEnded{};
                          return next::DisconnectClicked{};
                        },
                        [](std::optional<DesktopEvent>& event) -> Next {
                          if (!event) return next::SideQueueEnded{};
                          return next::FromDesktop{std::move(*event)};
                        },
                    },
                    picked);
}

// The next item of whichever source has one, chosen fairly, or the core's deadline.
asio::awaitable<Next> next_item(Sources& s, std::optional<base::MonoTime> deadline) {
  auto picking = rt::select_fair(s.inbox, s.capture, s.clipboard, s.clicks, s.desktop);
  if (!deadline) {
    auto picked = co_await std::move(picking);
    co_return to_next(std::move(picked));
  }
  const auto left = *deadline - base::MonoClock::now();
  if (left <= base::MonoClock::duration::zero()) co_return next::DeadlinePassed{};
  // A race that keeps both sides: a choice that picked as the deadline passed still hands its item over.
  auto sleeping = rt::sleep(left);
  auto raced = co_await rt::race(std::move(picking), std::move(sleeping));
  if (!raced.first) co_return next::DeadlinePassed{};
  co_return to_next(std::move(*raced.first));
}

CoreStep handle_next(HelperCore& core, Next next) {
  const auto now = base::MonoClock::now();
  namespace h2a = proto::helper_to_agent;
  return std::visit(
      base::Overload{
          [&](next::FromAgent& m) { return core.handle(m.msg, now); },
          [](next::InvalidData& d) { return CoreStep{{}, std::unexpected(std::move(d.text))}; },
          [](next::AgentGone&) { return CoreStep{{}, LoopResult{}}; },
          [](next::Captured& c) { return CoreStep{{std::move(c.msg)}, std::nullopt}; },
          [](next::CaptureEnded&) { return CoreStep{{}, std::unexpected(std::string(CAPTURE_ENDED))}; },
          [](next::ClipboardChanged& c) { return CoreStep{{h2a::ClipboardText{std::move(c.text)}}, std::nullopt}; },
          [](next::DisconnectClicked&) { return CoreStep{{h2a::DisconnectAll{}}, std::nullopt}; },
          [&](next::FromDesktop& e) { return core.on_desktop(e.event, now); },
          [&](next::DeadlinePassed&) { return core.tick(now); },
          [](next::SideQueueEnded&) { return CoreStep{}; },
      },
      next);
}

// A write failure ends the loop: quietly when the agent went away, as an error otherwise.
std::optional<LoopResult> write_failed(const base::IoError& error) {
  if (error.kind == base::IoKind::BrokenPipe || error.kind == base::IoKind::ConnectionReset) return LoopResult{};
  return std::unexpected(error.text);
}

asio::awaitable<std::optional<LoopResult>> write_all(std::shared_ptr<Pipe> pipe,
                                                     std::vector<proto::HelperToAgent> replies) {
  for (const auto& reply : replies) {
    const auto payload = proto::encode_helper_msg(reply);
    auto written = co_await proto::write_frame(*pipe, proto::Channel::Control, payload);
    if (!written) co_return write_failed(written.error());
  }
  co_return std::nullopt;
}

}  // namespace

namespace {

// Starts the parts and runs the loop until its end; the parts have ended when it returns.
asio::awaitable<LoopResult> serve(std::shared_ptr<Pipe> pipe, std::shared_ptr<Desktop> desktop, CoreSettings settings,
                                  rt::AsyncQueue<InboxItem>::Receiver inbox) {
  auto [capture_tx, capture_rx] = rt::AsyncQueue<proto::HelperToAgent>::make(CAPTURE_OUTBOX_CAPACITY);
  auto capture = desktop->start_screen_capture(std::move(capture_tx));
  if (!capture) co_return std::unexpected(std::string(CAPTURE_NOT_STARTED));
  // The loop keeps a sender of each side queue, so that none ends while it runs: a part that never started or
  // has gone leaves its queue silent, not closed.
  auto [desktop_tx, desktop_rx] = rt::AsyncQueue<DesktopEvent>::make();
  const DesktopEvents events = [tx = desktop_tx](DesktopEvent event) { (void)tx.try_push(std::move(event)); };
  auto input = desktop->start_input(events);
  if (!input) co_return std::unexpected(fmt::format(fmt::runtime(INPUT_THREAD_FAILED), input.error()));
  auto [clip_tx, clip_rx] = rt::AsyncQueue<std::string>::make();
  auto clipboard = desktop->start_clipboard(CLIPBOARD_MAX_BYTES, [tx = clip_tx](std::string text) {
    (void)tx.try_push(std::move(text));  // dropped once the loop is gone
  });
  std::unique_ptr<Clipboard> clip = clipboard ? std::move(*clipboard) : nullptr;
  auto [click_tx, click_rx] = rt::AsyncQueue<std::monostate>::make();
  HelperCore core(
      *desktop, **capture, **input, clip.get(), [tx = click_tx] { (void)tx.try_push(std::monostate{}); }, events,
      settings);

  Sources sources{std::move(inbox), std::move(capture_rx), std::move(clip_rx), std::move(click_rx),
                  std::move(desktop_rx)};
  std::optional<LoopResult> result;
  while (!result) {
    auto next = co_await next_item(sources, core.next_deadline());
    auto step = handle_next(core, std::move(next));
    result = std::move(step.end);
    auto failed = co_await write_all(pipe, std::move(step.replies));
    if (failed && (!result || *result)) result = std::move(failed);
  }

  core.shut_down();
  clip.reset();
  sources.capture.drop();  // a capture thread waiting for room sees the end
  capture->reset();
  input->reset();  // after the unlock queued above and what the viewers held
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<LoopResult> run_helper_loop(std::shared_ptr<Pipe> pipe, std::shared_ptr<Desktop> desktop,
                                            CoreSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  // The reader belongs to the loop: it ends before the loop does, and what it throws is not lost.
  rt::TaskScope reader;
  auto [inbox_tx, inbox_rx] = rt::AsyncQueue<InboxItem>::make(PIPE_INBOX_CAPACITY);
  (void)reader.spawn(ex, read_agent_pipe(pipe, std::move(inbox_tx)));
  auto result = co_await serve(pipe, std::move(desktop), settings, std::move(inbox_rx));
  pipe->close();  // the reader ends
  co_await reader.cancel_and_join();
  co_return result;
}

asio::awaitable<LoopResult> run_helper(std::string path, std::shared_ptr<Desktop> desktop, CoreSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto fd = platform::connect_local_socket(path);
  if (!fd) co_return std::unexpected(fmt::format(fmt::runtime(PIPE_OPEN_FAILED), fd.error().text));
  auto pipe = std::make_shared<Pipe>(ex);
  std::error_code ec;
  pipe->assign(asio::local::stream_protocol(), fd->get(), ec);
  if (ec) co_return std::unexpected(fmt::format(fmt::runtime(PIPE_OPEN_FAILED), base::io_error_from(ec).text));
  (void)fd->release();
  auto result = co_await run_helper_loop(std::move(pipe), std::move(desktop), settings);
  co_return result;
}

LoopResult run_helper_on_this_thread(const std::string& path, std::shared_ptr<Desktop> desktop, CoreSettings settings) {
  asio::io_context io(1);
  std::optional<LoopResult> result;
  asio::co_spawn(io, run_helper(path, std::move(desktop), settings), [&](std::exception_ptr error, LoopResult r) {
    if (error) std::rethrow_exception(error);
    result = std::move(r);
  });
  io.run();
  if (!result) return std::unexpected(fmt::format(fmt::runtime(RUNTIME_FAILED), "the loop did not end"));
  return std::move(*result);
}

}  // namespace helper
