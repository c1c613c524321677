#include <array>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "peers/streams.hpp"
#include "peers/viewer.hpp"
#include "runtime/handoff.hpp"
#include "runtime/queue.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "tlsid/tls_config.hpp"

namespace peers {

namespace {

AgentError agent_error(AgentError::Kind kind, std::string text) { return AgentError{kind, std::move(text), {}, 0}; }

// Channel bytes are 0 to 6.
constexpr std::size_t CHANNEL_SLOTS = 7;

}  // namespace

struct AgentSession::Impl {
  struct Out {
    proto::Channel channel = proto::Channel::Control;
    proto::Bytes payload;
  };

  AgentOptions options;
  std::shared_ptr<tlsid::TlsStream> stream;
  std::array<rt::ThreadQueue<proto::Bytes>, CHANNEL_SLOTS> inbound;
  rt::ThreadQueue<bool> ended;  // closed when the agent's side has ended
  std::optional<rt::AsyncQueue<Out>::Sender> outbox;
  std::atomic<std::uint64_t> pongs{0};
  std::uint64_t ping_seq = 0;  // on the runtime's thread only
  // Each side's end, on the runtime's thread: the connection closes once both have ended, so the
  // bridge behind it sees the end of the TCP stream too.
  bool reading_done = false;
  bool writing_done = false;
  rt::CancellationToken closed;
  std::string agent_name;

  rt::Runtime runtime{rt::RuntimeOptions{1, "peers-agent", {}}};

  base::Result<void> post(proto::Channel channel, proto::Bytes payload) {
    if (outbox->try_push(Out{channel, std::move(payload)}) != rt::PushResult::Pushed) {
      return base::io_fail(base::IoKind::NotConnected, "the agent connection has ended");
    }
    return {};
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      auto frame = co_await proto::read_frame(*stream, proto::MAX_FRAME);
      if (!frame) break;
      if (frame->channel == proto::Channel::Control) {
        auto msg = proto::decode_payload<proto::ControlMsg>(frame->payload);
        if (msg) {
          if (const auto* ping = std::get_if<proto::control::Ping>(&*msg)) {
            (void)post(proto::Channel::Control,
                       proto::encode_payload(proto::ControlMsg{proto::control::Pong{ping->value}}));
            continue;
          }
          if (std::holds_alternative<proto::control::Pong>(*msg)) {
            ++pongs;
            continue;
          }
        }
      }
      inbound[static_cast<std::size_t>(frame->channel)].push(std::move(frame->payload));
    }
    closed.cancel();
    for (auto& q : inbound) q.close();
    ended.close();
    reading_done = true;
    if (writing_done) stream->close();
  }

  asio::awaitable<void> write_loop(rt::AsyncQueue<Out>::Receiver rx) {
    for (;;) {
      auto out = co_await rx.async_pop();
      if (!out) {
        co_await peers::shutdown_send(*stream);
        break;
      }
      auto written = co_await proto::write_frame(*stream, out->channel, out->payload);
      if (!written) break;
    }
    writing_done = true;
    if (reading_done) stream->close();
  }

  asio::awaitable<void> pinger() {
    const auto ended_token = closed;
    for (;;) {
      const bool due = co_await rt::race(ended_token, rt::sleep(options.ping));
      if (!due) break;
      (void)post(proto::Channel::Control, proto::encode_payload(proto::ControlMsg{proto::control::Ping{++ping_seq}}));
    }
  }

  // The next Control message other than Ping and Pong.
  AgentResult<proto::ControlMsg> answer() {
    auto payload = inbound[static_cast<std::size_t>(proto::Channel::Control)].pop_for(options.answer);
    if (!payload) {
      return std::unexpected(closed.is_cancelled()
                                 ? agent_error(AgentError::Kind::Closed, "the agent ended the connection")
                                 : agent_error(AgentError::Kind::Timeout, "the agent did not answer in time"));
    }
    auto msg = proto::decode_payload<proto::ControlMsg>(*payload);
    if (!msg) {
      return std::unexpected(
          agent_error(AgentError::Kind::Protocol,
                      "undecodable control message: " + std::string(proto::decode_error_text(msg.error()))));
    }
    return std::move(*msg);
  }
};

AgentSession::AgentSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentSession::AgentSession(AgentSession&&) noexcept = default;
AgentSession& AgentSession::operator=(AgentSession&&) noexcept = default;

AgentSession::~AgentSession() {
  if (!impl_) return;
  // The stream belongs to the runtime's thread, where the loops may be closing it at this moment too.
  if (impl_->stream) {
    impl_->runtime.block_on([](std::shared_ptr<tlsid::TlsStream> stream) -> asio::awaitable<void> {
      stream->close();
      co_return;
    }(impl_->stream));
  }
  impl_->runtime.shutdown(milliseconds(0));
}

AgentResult<AgentSession> AgentSession::connect(const asio::ip::tcp::endpoint& endpoint, std::string_view fingerprint,
                                                AgentOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto ex = impl->runtime.executor();
  // The agent's certificate is judged by its pin alone, as the host judges the relay's.
  auto stream = impl->runtime.block_on(rt::with_timeout(
      options.connect,
      tlsid::connect_tls_client(ex, endpoint, tlsid::base_client_config(),
                                tlsid::ServerName{tlsid::ServerName::Kind::Ip, endpoint.address().to_string()})));
  if (!stream) return std::unexpected(agent_error(AgentError::Kind::Timeout, "no TLS connection to the agent in time"));
  if (!*stream) return std::unexpected(agent_error(AgentError::Kind::Connect, stream->error().text));
  if (!tlsid::pin_matches((*stream)->peer_cert_der(), fingerprint)) {
    (*stream)->close();
    return std::unexpected(
        agent_error(AgentError::Kind::Pin, "the agent's certificate does not match the fingerprint"));
  }
  impl->stream = std::make_shared<tlsid::TlsStream>(std::move(**stream));
  auto [sender, receiver] = rt::AsyncQueue<Impl::Out>::make();
  impl->outbox = std::move(sender);
  rt::spawn(ex, impl->write_loop(std::move(receiver)));
  rt::spawn(ex, impl->read_loop());
  return AgentSession(std::move(impl));
}

AgentResult<AgentSession> AgentSession::open(const BridgeInfo& bridge, std::string_view viewer_name,
                                             AgentOptions options) {
  auto session = connect(bridge.endpoint, bridge.fingerprint, options);
  if (!session) return session;
  if (auto name = session->hello(viewer_name); !name) return std::unexpected(name.error());
  if (auto ok = session->login(bridge.user, bridge.password); !ok) return std::unexpected(ok.error());
  return session;
}

AgentResult<std::string> AgentSession::hello(std::string_view viewer_name, std::uint16_t version) {
  const proto::ControlMsg hello{proto::control::Hello{version, std::string(viewer_name)}};
  if (!impl_->post(proto::Channel::Control, proto::encode_payload(hello))) {
    return std::unexpected(agent_error(AgentError::Kind::Closed, "the agent connection has ended"));
  }
  auto msg = impl_->answer();
  if (!msg) return std::unexpected(msg.error());
  if (const auto* welcome = std::get_if<proto::control::Welcome>(&*msg)) {
    impl_->agent_name = welcome->name;
    return welcome->name;
  }
  if (const auto* mismatch = std::get_if<proto::control::VersionMismatch>(&*msg)) {
    auto error =
        agent_error(AgentError::Kind::VersionMismatch, "the agent speaks version " + std::to_string(mismatch->version));
    error.version = mismatch->version;
    return std::unexpected(error);
  }
  return std::unexpected(agent_error(AgentError::Kind::Protocol, "no Welcome after Hello"));
}

AgentResult<void> AgentSession::login(std::string_view user, std::string_view password) {
  const proto::ControlMsg auth{proto::control::Auth{std::string(user), std::string(password)}};
  if (!impl_->post(proto::Channel::Control, proto::encode_payload(auth))) {
    return std::unexpected(agent_error(AgentError::Kind::Closed, "the agent connection has ended"));
  }
  auto msg = impl_->answer();
  if (!msg) return std::unexpected(msg.error());
  if (std::holds_alternative<proto::control::AuthOk>(*msg)) {
    rt::spawn(impl_->runtime.executor(), impl_->pinger());
    return {};
  }
  if (const auto* failed = std::get_if<proto::control::AuthFailed>(&*msg)) {
    auto error = agent_error(AgentError::Kind::AuthFailed, "the agent refused the log-in");
    error.auth = failed->reason;
    return std::unexpected(error);
  }
  return std::unexpected(agent_error(AgentError::Kind::Protocol, "no log-in answer after Auth"));
}

const std::string& AgentSession::agent_name() const { return impl_->agent_name; }

base::Result<void> AgentSession::send(proto::Channel channel, std::span<const std::uint8_t> payload) {
  return impl_->post(channel, proto::Bytes(payload.begin(), payload.end()));
}

std::optional<proto::Bytes> AgentSession::receive(proto::Channel channel, milliseconds wait) {
  return impl_->inbound[static_cast<std::size_t>(channel)].pop_for(wait);
}

std::uint64_t AgentSession::pongs_received() const { return impl_->pongs.load(); }

bool AgentSession::wait_closed(milliseconds wait) { return impl_->ended.wait_closed(wait); }

void AgentSession::shutdown_send() { impl_->outbox->close(); }

}  // namespace peers
