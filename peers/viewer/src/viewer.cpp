#include "peers/viewer.hpp"

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"
#include "peers/streams.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/handoff.hpp"
#include "runtime/queue.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace peers {

namespace {

constexpr std::string_view LOG = "peers::viewer";

base::IoError relay_gone() { return base::IoError{base::IoKind::NotConnected, "the relay connection has ended"}; }

base::IoError relay_timeout() { return base::IoError{base::IoKind::TimedOut, "the relay did not answer in time"}; }

// A pinned connection to the relay that opens with `first`. Callers inside a coroutine pass a named
// message: GCC 12 destroys aggregate temporaries inside co_await twice.
asio::awaitable<base::Result<std::shared_ptr<tlsid::TlsStream>>> open_viewer_link(RelayAccess relay, ViewerMsg first) {
  auto ex = co_await asio::this_coro::executor;
  auto stream =
      co_await rt::with_timeout(relay.timings.connect, connect_pinned(ex, relay.relay, relay.fingerprint, VIEWER_ALPN));
  if (!stream) co_return std::unexpected(relay_timeout());
  if (!*stream) co_return std::unexpected(stream->error());
  auto shared = std::make_shared<tlsid::TlsStream>(std::move(**stream));
  auto sent = co_await write_viewer_msg(*shared, first);
  if (!sent) co_return std::unexpected(sent.error());
  co_return shared;
}

rt::RuntimeOptions one_thread(std::string name) { return rt::RuntimeOptions{1, std::move(name), {}}; }

}  // namespace

struct ViewerRequest::Impl {
  RelayAccess relay;
  rt::ThreadQueue<ViewerEvent> events;
  rt::ThreadQueue<proto::Bytes> voice_in;
  std::optional<rt::AsyncQueue<ViewerMsg>::Sender> outbox;
  rt::CancellationToken written;  // the writer has sent all it will

  std::mutex voice_mutex;
  std::optional<rt::AsyncQueue<proto::Bytes>::Sender> voice_out;  // guarded by voice_mutex
  std::shared_ptr<tlsid::TlsStream> voice_stream;                 // on the runtime's thread only

  // Last, so that its tasks are gone before the rest.
  rt::Runtime runtime{one_thread("peers-viewer")};

  explicit Impl(RelayAccess r) : relay(std::move(r)) {}
  // A voice stream still open here (the request ends during a call) is closed while its io_context stands:
  // as a member it would go after the runtime, and closing its socket then touches a freed reactor.
  ~Impl() {
    runtime.shutdown(milliseconds(0));
    voice_stream.reset();
  }

  base::Result<void> post(ViewerMsg msg) {
    if (!outbox || outbox->try_push(std::move(msg)) != rt::PushResult::Pushed) return std::unexpected(relay_gone());
    return {};
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<tlsid::TlsStream> stream,
                                          rt::AsyncQueue<ViewerMsg>::Receiver rx, rt::CancellationToken written) {
    for (;;) {
      auto msg = co_await rx.async_pop();
      if (!msg) {
        co_await shutdown_send(*stream);
        break;
      }
      auto sent = co_await write_viewer_msg(*stream, *msg);
      if (!sent) break;
    }
    written.cancel();
  }

  // Claims the bridge with `key` and republishes it on a loopback port for one client.
  asio::awaitable<std::optional<asio::ip::tcp::endpoint>> open_bridge(AttachKey key) {
    ViewerMsg attach = vmsg::Attach{key};
    auto attached = co_await open_viewer_link(relay, std::move(attach));
    if (!attached) {
      base::log::warn(LOG, "bridge not attached: {}", attached.error().text);
      co_return std::nullopt;
    }
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ex);
    asio::error_code ec;
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    if (acceptor->open(loopback.protocol(), ec); !ec) acceptor->bind(loopback, ec);
    if (!ec) acceptor->listen(1, ec);
    if (ec) {
      base::log::warn(LOG, "bridge not republished: {}", base::io_error_from(ec).text);
      co_return std::nullopt;
    }
    const auto endpoint = acceptor->local_endpoint();
    rt::spawn(ex, serve_bridge(std::move(acceptor), std::move(*attached), relay.timings.bridge_accept));
    co_return endpoint;
  }

  static asio::awaitable<void> serve_bridge(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                            std::shared_ptr<tlsid::TlsStream> relay_side,
                                            std::chrono::milliseconds wait) {
    auto accepted = co_await rt::with_timeout(wait, accept_one(acceptor));
    acceptor->close();
    if (!accepted || !*accepted) co_return;
    auto& local = **accepted;
    asio::error_code ignored;
    local.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_await splice(local, *relay_side);
  }

  static asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_one(
      std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    auto ex = co_await asio::this_coro::executor;
    auto [ec, socket] = co_await acceptor->async_accept(ex, rt::AS_TUPLE);
    if (ec) co_return std::nullopt;
    co_return std::move(socket);
  }

  asio::awaitable<bool> open_voice(AttachKey key) {
    ViewerMsg attach = vmsg::Attach{key};
    auto attached = co_await open_viewer_link(relay, std::move(attach));
    if (!attached) co_return false;
    auto [sender, receiver] = rt::AsyncQueue<proto::Bytes>::make();
    {
      std::lock_guard lock(voice_mutex);
      voice_out = std::move(sender);
    }
    close_voice();
    voice_stream = *attached;
    auto ex = co_await asio::this_coro::executor;
    rt::spawn(ex, voice_writer(voice_stream, std::move(receiver)));
    rt::spawn(ex, voice_reader(voice_stream));
    co_return true;
  }

  void close_voice() {
    if (voice_stream) voice_stream->close();
    voice_stream.reset();
  }

  static asio::awaitable<void> voice_writer(std::shared_ptr<tlsid::TlsStream> stream,
                                            rt::AsyncQueue<proto::Bytes>::Receiver rx) {
    for (;;) {
      auto payload = co_await rx.async_pop();
      if (!payload) break;
      auto written = co_await proto::write_frame(*stream, proto::Channel::Control, *payload);
      if (!written) break;
    }
  }

  asio::awaitable<void> voice_reader(std::shared_ptr<tlsid::TlsStream> stream) {
    for (;;) {
      auto frame = co_await proto::read_frame(*stream, proto::LINK_MAX_FRAME);
      if (!frame || frame->channel != proto::Channel::Control) break;
      auto audio = proto::decode_voice_payload(frame->payload);
      if (!audio) break;
      voice_in.push(std::move(*audio));
    }
  }

  asio::awaitable<void> bridged(vev::Bridged ev) {
    auto endpoint = co_await open_bridge(ev.key);
    if (endpoint) {
      events.push(
          event::Bridged{BridgeInfo{std::move(ev.user), std::move(ev.password), std::move(ev.fingerprint), *endpoint}});
    }
  }

  asio::awaitable<void> voice_opened(AttachKey key) {
    const bool opened = co_await open_voice(key);
    if (opened) events.push(event::VoiceOpened{});
  }

  // Hands one relay event to the caller; a bridge or voice stream is claimed first. The work it returns
  // owns what it needs of `ev`.
  asio::awaitable<void> on_event(RelayEvent& ev) {
    return std::visit(base::Overload{
                          [&](vev::Denied& e) {
                            events.push(event::Denied{e.reason});
                            return rt::nothing();
                          },
                          [&](vev::Notice& e) {
                            events.push(event::Notice{std::move(e.text)});
                            return rt::nothing();
                          },
                          [&](vev::Chat& e) {
                            events.push(event::Chat{std::move(e.text)});
                            return rt::nothing();
                          },
                          [&](vev::Gone&) {
                            events.push(event::Gone{});
                            return rt::nothing();
                          },
                          [&](vev::Bridged& e) { return bridged(std::move(e)); },
                          [&](vev::VoiceOpened& e) { return voice_opened(e.key); },
                          [&](vev::VoiceEnded&) {
                            close_voice();
                            events.push(event::VoiceEnded{});
                            return rt::nothing();
                          },
                          // Answers to relay-side actions, which never come on a request.
                          [](vev::SetupCode&) { return rt::nothing(); },
                          [](vev::Done&) { return rt::nothing(); },
                      },
                      static_cast<RelayEvent::variant&>(ev));
  }

  asio::awaitable<void> read_loop(std::shared_ptr<tlsid::TlsStream> stream) {
    for (;;) {
      auto ev = co_await read_relay_event(*stream);
      if (!ev) break;
      auto handled = on_event(*ev);
      co_await std::move(handled);
    }
    close_voice();
    {
      std::lock_guard lock(voice_mutex);
      voice_out.reset();
    }
    if (outbox) outbox->close();
    events.push(event::Closed{});
    events.close();
  }
};

ViewerRequest::ViewerRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ViewerRequest::ViewerRequest(ViewerRequest&&) noexcept = default;
ViewerRequest& ViewerRequest::operator=(ViewerRequest&&) noexcept = default;

ViewerRequest::~ViewerRequest() {
  if (!impl_) return;
  leave();
  // Lets Leave reach the relay, so it tells the PC at once rather than when the connection drops.
  impl_->runtime.block_on([](Impl& i) -> asio::awaitable<void> {
    co_await rt::race(i.written, rt::sleep(i.relay.timings.connect));
  }(*impl_));
  impl_->runtime.shutdown(milliseconds(0));
}

base::Result<ViewerRequest> ViewerRequest::connect(const RelayAccess& relay, Target target, std::string name) {
  auto impl = std::make_unique<Impl>(relay);
  auto stream = impl->runtime.block_on(open_viewer_link(relay, vmsg::Connect{std::move(target), std::move(name)}));
  if (!stream) {
    impl->runtime.shutdown(milliseconds(0));
    return std::unexpected(stream.error());
  }
  auto [sender, receiver] = rt::AsyncQueue<ViewerMsg>::make();
  impl->outbox = std::move(sender);
  auto ex = impl->runtime.executor();
  rt::spawn(ex, Impl::write_loop(*stream, std::move(receiver), impl->written));
  rt::spawn(ex, impl->read_loop(*stream));
  return ViewerRequest(std::move(impl));
}

std::optional<ViewerEvent> ViewerRequest::next_event(milliseconds wait) { return impl_->events.pop_for(wait); }

base::Result<void> ViewerRequest::chat(std::string text) { return impl_->post(vmsg::Chat{std::move(text)}); }

base::Result<void> ViewerRequest::sound(proto::VoiceMode mode) { return impl_->post(vmsg::Sound{mode}); }

base::Result<void> ViewerRequest::elevate() { return impl_->post(vmsg::Elevate{}); }

base::Result<void> ViewerRequest::prepare_restart() { return impl_->post(vmsg::PrepareRestart{}); }

base::Result<void> ViewerRequest::register_request(std::string code, std::string second) {
  return impl_->post(vmsg::RegisterRequest{std::move(code), std::move(second)});
}

void ViewerRequest::leave() {
  if (!impl_->outbox) return;
  (void)impl_->outbox->try_push(vmsg::Leave{});
  impl_->outbox->close();
}

base::Result<void> ViewerRequest::send_voice(std::span<const std::uint8_t> audio) {
  std::lock_guard lock(impl_->voice_mutex);
  if (!impl_->voice_out || impl_->voice_out->try_push(proto::encode_voice_payload(audio)) != rt::PushResult::Pushed) {
    return base::io_fail(base::IoKind::NotConnected, "no voice connection");
  }
  return {};
}

std::optional<proto::Bytes> ViewerRequest::next_voice(milliseconds wait) { return impl_->voice_in.pop_for(wait); }

std::string terminal_text(std::string_view text) {
  static constexpr std::string_view HEX = "0123456789abcdef";
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::utf8_next(text, pos).value_or(U'\uFFFD');
    if (!base::is_control(c)) {
      base::utf8_append(out, c);
      continue;
    }
    switch (c) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    out += "\\u{";
    if (c >= 0x10) out += HEX[(c >> 4) & 0xF];
    out += HEX[c & 0xF];
    out += '}';
  }
  return out;
}

namespace {

// One relay-side action on a connection of its own: the request, then its one answer.
base::Result<RelayEvent> manage(const RelayAccess& relay, ViewerMsg request) {
  rt::Runtime runtime(one_thread("peers-manage"));
  auto answer = runtime.block_on([](RelayAccess r, ViewerMsg req) -> asio::awaitable<base::Result<RelayEvent>> {
    ViewerMsg manage = vmsg::Manage{};
    auto stream = co_await open_viewer_link(r, std::move(manage));
    if (!stream) co_return std::unexpected(stream.error());
    auto sent = co_await write_viewer_msg(**stream, req);
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await rt::with_timeout(r.timings.connect, read_relay_event(**stream));
    if (!reply) co_return std::unexpected(relay_timeout());
    co_return std::move(*reply);
  }(relay, std::move(request)));
  runtime.shutdown(milliseconds(0));
  return answer;
}

base::IoError unexpected_answer() {
  return base::IoError{base::IoKind::InvalidData, "unexpected answer from the relay"};
}

}  // namespace

base::Result<std::string> issue_setup_code(const RelayAccess& relay) {
  auto answer = manage(relay, vmsg::IssueSetupCode{});
  if (!answer) return std::unexpected(answer.error());
  if (auto* code = std::get_if<vev::SetupCode>(&*answer)) return std::move(code->code);
  return std::unexpected(unexpected_answer());
}

base::Result<bool> wake_on_lan(const RelayAccess& relay, std::string device, proto::MacAddress mac) {
  auto answer = manage(relay, vmsg::WakeOnLan{std::move(device), mac});
  if (!answer) return std::unexpected(answer.error());
  if (auto* done = std::get_if<vev::Done>(&*answer)) return done->ok;
  return std::unexpected(unexpected_answer());
}

}  // namespace peers
