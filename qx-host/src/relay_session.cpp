#include "relay_session.hpp"

#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <system_error>

#include "runtime/spawn.hpp"
#include "texts.hpp"

namespace qx_host {

namespace {

RelaySessionError end_with(std::string_view text, RetryDelay delay, const RelayTimings& timings) {
  return RelaySessionError{std::string(text), delay_of(delay, timings)};
}

struct ActionFor {
  SessionAction operator()(const proto::relay::Assigned&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::Outdated&) const {
    return EndSession{texts::RELAY_OUTDATED, RetryDelay::Long};
  }
  SessionAction operator()(const proto::relay::Busy&) const { return EndSession{texts::RELAY_BUSY, RetryDelay::Short}; }
  SessionAction operator()(const proto::relay::Revoked&) const {
    return EndSession{texts::RELAY_REVOKED, RetryDelay::Long};
  }
  SessionAction operator()(const proto::relay::DeviceRegistered&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::Ping&) const { return AnswerPong{}; }
  SessionAction operator()(const proto::relay::ConnectRequest&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::ViewerGone&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::Chat&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::Sound&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::Elevate&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::PrepareRestart&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::RegisterRequest&) const { return HandToHost{}; }
  SessionAction operator()(const proto::relay::WakeOnLan&) const { return HandToHost{}; }
};

// A failing description is no reason to give up the session: Hello then goes out with an empty one.
asio::awaitable<proto::SystemInfo> describe(std::shared_ptr<rt::BlockingPool> pool, SystemInfoSource source) {
  if (!source || !pool) co_return proto::SystemInfo{};
  std::exception_ptr failed;
  proto::SystemInfo info;
  try {
    auto job = std::move(source);
    info = co_await rt::run_blocking(*pool, std::move(job));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the session itself is being cancelled
    failed = std::current_exception();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return proto::SystemInfo{};
  co_return info;
}

// Every way out of a session, cancellation included, stops the reader and closes the connection.
class ConnectionEnd {
 public:
  explicit ConnectionEnd(std::shared_ptr<RelayStream> stream) : stream_(std::move(stream)) {}
  ~ConnectionEnd() {
    reader_.abort();
    stream_->close();
  }
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  void set_reader(rt::AbortHandle reader) { reader_ = std::move(reader); }

 private:
  std::shared_ptr<RelayStream> stream_;
  rt::AbortHandle reader_;
};

}  // namespace

milliseconds delay_of(RetryDelay delay, const RelayTimings& timings) {
  return delay == RetryDelay::Long ? timings.retry_long : timings.retry_short;
}

SessionAction session_end_for(const proto::RelayMsg& msg) { return std::visit(ActionFor{}, msg); }

asio::awaitable<RelaySessionError> serve_relay_session(SessionHost host, Outbox::Receiver& outbox, RelayNet net) {
  const RelayTimings timings = net.timings;
  auto pool = net.pool;
  auto connecting = connect_relay_timeout(host.config, std::move(net));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return end_with(connected.error(), RetryDelay::Short, timings);
  // The two halves: the reader reads through its copy, the session writes through this one.
  auto stream = std::make_shared<RelayStream>(std::move(*connected));
  ConnectionEnd end(stream);

  auto describing = describe(pool, std::move(host.system_info));
  proto::SystemInfo info = co_await std::move(describing);
  proto::HostMsg hello = proto::host::Hello{proto::LINK_VERSION, host.host_role(), std::move(info)};
  const bool greeted = co_await send_host_msg(*stream, hello, timings.write);
  if (!greeted) co_return end_with(texts::RELAY_LOST, RetryDelay::Short, timings);

  // What was queued while no session was up is stale: only what is queued from here on goes out.
  while (outbox.try_pop()) {
  }

  auto [inbox_tx, inbox] = RelayInbox::make(RELAY_INBOX_CAPACITY);
  auto ex = co_await asio::this_coro::executor;
  end.set_reader(rt::spawn_abortable(ex, host_link_reader_task(stream, std::move(inbox_tx), timings.read)));

  bool outbox_ended = false;  // only without a HostShared, as in a test; then the inbox alone is served
  for (;;) {
    std::optional<proto::RelayMsg> in;
    std::optional<proto::HostMsg> out;
    if (outbox_ended) {
      in = co_await inbox.async_pop();
      if (!in) co_return end_with(texts::RELAY_LOST, RetryDelay::Short, timings);
    } else {
      auto next = co_await rt::select_fair(inbox, outbox);
      if (next.index() == 0) {
        in = std::move(std::get<0>(next));
        if (!in) co_return end_with(texts::RELAY_LOST, RetryDelay::Short, timings);
      } else {
        out = std::move(std::get<1>(next));
        if (!out) outbox_ended = true;
      }
    }

    if (out) {
      const bool sent = co_await send_host_msg(*stream, *out, timings.write);
      if (!sent) co_return end_with(texts::RELAY_LOST, RetryDelay::Short, timings);
      continue;
    }
    if (!in) continue;
    const SessionAction action = session_end_for(*in);
    if (const auto* ending = std::get_if<EndSession>(&action)) {
      co_return end_with(ending->text, ending->delay, timings);
    }
    if (std::holds_alternative<AnswerPong>(action)) {
      proto::HostMsg pong = proto::host::Pong{};
      const bool answered = co_await send_host_msg(*stream, pong, timings.write);
      if (!answered) co_return end_with(texts::RELAY_LOST, RetryDelay::Short, timings);
      continue;
    }
    if (host.handle_relay_msg) host.handle_relay_msg(std::move(*in));
  }
}

}  // namespace qx_host
