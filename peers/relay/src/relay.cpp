#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "peers/streams.hpp"
#include "proto/codec.hpp"
#include "qx_link/link.hpp"
#include "relay_impl.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"

namespace peers {

using namespace relay_detail;

namespace {

bool is_setup_code(std::string_view code) {
  return code.size() == SETUP_CODE_LENGTH && std::all_of(code.begin(), code.end(), [](char c) {
           return SETUP_CODE_ALPHABET.find(c) != std::string_view::npos;
         });
}

}  // namespace

std::shared_ptr<Link> Relay::Impl::open_link(std::shared_ptr<tlsid::TlsStream> stream) {
  auto link = Link::start(std::move(stream), timings().first_frame);
  links.insert(link);
  return link;
}

void Relay::Impl::forget(const std::shared_ptr<Link>& link) {
  link->end();
  links.erase(link);
}

void Relay::Impl::send_host(const std::shared_ptr<Link>& link, const proto::RelayMsg& msg) {
  if (!link) return;
  auto payload = proto::encode_relay_msg(msg);
  if (payload.size() > proto::LINK_MAX_FRAME) {
    base::log::error(LOG, "dropped a message of {} bytes to a host", payload.size());
    return;
  }
  link->send(proto::Channel::Control, std::move(payload));
}

void Relay::Impl::send_viewer(const std::shared_ptr<Link>& link, const RelayEvent& event) {
  auto payload = encode_relay_event(event);
  if (payload.size() > proto::LINK_MAX_FRAME) {
    base::log::error(LOG, "dropped an event of {} bytes to a viewer", payload.size());
    return;
  }
  link->send(proto::Channel::Control, std::move(payload));
}

asio::awaitable<void> Relay::Impl::drain(std::shared_ptr<Link> link) {
  for (;;) {
    auto frame = co_await proto::read_frame(link->stream(), proto::LINK_MAX_FRAME);
    if (!frame) break;
  }
}

asio::awaitable<void> Relay::Impl::reply_and_close(std::shared_ptr<Link> link, proto::RelayMsg reply) {
  send_host(link, reply);
  link->finish();
  co_await drain(link);
  forget(link);
}

asio::awaitable<void> Relay::Impl::serve_host(std::shared_ptr<tlsid::TlsStream> stream,
                                              std::optional<Misbehaviour> how) {
  auto first = co_await rt::with_timeout(timings().first_frame, qx_link::read_host_msg(*stream));
  if (!first || !*first) co_return;
  // Hello, Bridge and Voice open a connection; the others belong on a control connection, and a first
  // frame of theirs closes this one.
  auto served = std::visit(base::Overload{
                               [&](proto::host::Hello& hello) { return serve_hello(stream, std::move(hello), how); },
                               [&](proto::host::Bridge& bridge) { return serve_bridge(stream, std::move(bridge)); },
                               [&](proto::host::Voice& voice) { return serve_voice(stream, voice); },
                               [](proto::host::Pong&) { return rt::nothing(); },
                               [](proto::host::Deny&) { return rt::nothing(); },
                               [](proto::host::Chat&) { return rt::nothing(); },
                               [](proto::host::Notice&) { return rt::nothing(); },
                           },
                           static_cast<proto::HostMsg::variant&>(**first));
  co_await std::move(served);
}

asio::awaitable<void> Relay::Impl::serve_hello(std::shared_ptr<tlsid::TlsStream> stream, proto::host::Hello hello,
                                               std::optional<Misbehaviour> how) {
  // A long-running relay keeps only the recent ones.
  if (hellos.size() >= MAX_HELLOS_KEPT) hellos.erase(hellos.begin());
  hellos.push_back(HelloSeen{base::MonoClock::now(), hello});
  auto link = open_link(stream);
  if (hello.version != proto::LINK_VERSION) {
    proto::RelayMsg outdated = proto::relay::Outdated{};
    co_await reply_and_close(link, std::move(outdated));
    co_return;
  }
  auto served = std::visit(base::Overload{
                               [&](const proto::role::Register& role) { return serve_registration(link, role, how); },
                               [&](const proto::role::Attended&) { return serve_control(link, hello, how); },
                               [&](const proto::role::Registered&) { return serve_control(link, hello, how); },
                           },
                           static_cast<const proto::HostRole::variant&>(hello.role));
  co_await std::move(served);
}

asio::awaitable<void> Relay::Impl::serve_viewer(std::shared_ptr<tlsid::TlsStream> stream) {
  auto first = co_await rt::with_timeout(timings().first_frame, read_viewer_msg(*stream));
  if (!first || !*first) co_return;
  // Connect, Attach and Manage name a connection's purpose; any other first message closes it.
  auto served = std::visit(
      base::Overload{
          [&](vmsg::Connect& connect) { return serve_viewer_request(open_link(stream), std::move(connect)); },
          [&](vmsg::Attach& attach) { return serve_attach(stream, attach.key); },
          [&](vmsg::Manage&) { return serve_manage(open_link(stream)); },
          [](vmsg::Chat&) { return rt::nothing(); },
          [](vmsg::Sound&) { return rt::nothing(); },
          [](vmsg::Elevate&) { return rt::nothing(); },
          [](vmsg::PrepareRestart&) { return rt::nothing(); },
          [](vmsg::RegisterRequest&) { return rt::nothing(); },
          [](vmsg::Leave&) { return rt::nothing(); },
          [](vmsg::IssueSetupCode&) { return rt::nothing(); },
          [](vmsg::WakeOnLan&) { return rt::nothing(); },
      },
      static_cast<ViewerMsg::variant&>(**first));
  co_await std::move(served);
}

asio::awaitable<bool> Relay::Impl::handshake_ok(std::shared_ptr<tlsid::TlsStream> stream) {
  auto [ec] = co_await stream->async_handshake(rt::AS_TUPLE);
  co_return !ec;
}

asio::awaitable<void> Relay::Impl::serve_connection(asio::ip::tcp::socket socket) {
  const auto how = next_misbehaviour();
  if (how == Misbehaviour::CloseAfterAccept) co_return;
  if (how == Misbehaviour::TcpBlackHole) {
    co_await stopping.async_wait(executor(), rt::AS_TUPLE);
    co_return;
  }
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  const auto& chosen = how == Misbehaviour::Tls12Only   ? tls12_settings
                       : how == Misbehaviour::WrongCert ? wrong_settings
                                                        : settings;
  auto stream = std::make_shared<tlsid::TlsStream>(std::move(socket), chosen);
  auto handshake = co_await rt::with_timeout(timings().first_frame, handshake_ok(stream));
  if (!handshake || !*handshake) co_return;
  if (how == Misbehaviour::Tls12Only) co_return;
  const auto alpn = stream->alpn_protocol();
  if (alpn == HOST_ALPN) {
    co_await serve_host(stream, how);
  } else if (alpn == VIEWER_ALPN) {
    co_await serve_viewer(stream);
  }
}

asio::awaitable<void> Relay::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(executor(), rt::AS_TUPLE);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) continue;  // a connection that went before it was taken
    rt::spawn(executor(), serve_connection(std::move(socket)));
  }
}

asio::awaitable<void> Relay::Impl::shut_down() {
  stopping.cancel();
  if (acceptor) acceptor->close();
  for (auto& [key, pairing] : attaches) pairing->end();
  for (auto& [id, req] : viewers) {
    for (auto* pairing : {&req->bridge, &req->voice}) {
      if (*pairing) (*pairing)->end();
    }
    req->done.cancel();
  }
  for (const auto& link : links) link->close();
  for (auto& [number, rec] : hosts) rec->online.cancel();
  attaches.clear();
  viewers.clear();
  links.clear();
  hosts.clear();
  acceptor.reset();
  co_return;
}

void relay_detail::RelayThread::check() const {
#ifndef NDEBUG
  const auto* io = executor_.target<asio::io_context::executor_type>();
  if (io == nullptr || !io->running_in_this_thread()) {
    constexpr std::string_view what = "relay state used off the relay's thread";
    base::log::error(LOG, "{}", what);
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
#endif
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() { stop(); }

base::Result<std::unique_ptr<Relay>> Relay::start(RelayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto& o = impl->options;
  for (const auto& code : o.setup_codes) {
    if (!is_setup_code(code)) {
      return base::io_fail(base::IoKind::InvalidInput, "not a setup code: " + base::quoted_for_log(code));
    }
  }

  if (!o.identity) {
    auto generated = tlsid::generate_identity("vantreska-relay");
    if (!generated) return base::io_fail(base::IoKind::InvalidInput, generated.error().text());
    o.identity = std::move(*generated);
  }
  auto wrong = tlsid::generate_identity("vantreska-relay");
  if (!wrong) return base::io_fail(base::IoKind::InvalidInput, wrong.error().text());
  auto settings = tlsid::server_config(*o.identity);
  auto wrong_settings = tlsid::server_config(*wrong);
  auto tls12 = relay_detail::tls12_only_config(*o.identity);
  for (const auto* made : {&settings, &wrong_settings, &tls12}) {
    if (!*made) return base::io_fail(base::IoKind::InvalidInput, made->error().text());
  }
  impl->settings = *settings;
  impl->wrong_settings = *wrong_settings;
  impl->tls12_settings = *tls12;
  for (const auto& s : {impl->settings, impl->wrong_settings, impl->tls12_settings}) {
    relay_detail::select_relay_alpn(*s, &impl->alpn_log);
  }
  impl->fingerprint = tlsid::cert_fingerprint(o.identity->cert_der);

  const auto parts = split_host_port(o.listen);
  if (!parts) return base::io_fail(base::IoKind::InvalidInput, "not a HOST:PORT address: " + o.listen);
  asio::error_code ec;
  const auto address = asio::ip::make_address(parts->host, ec);
  if (ec) return base::io_fail(base::IoKind::InvalidInput, "not an IP address: " + parts->host);
  asio::ip::tcp::acceptor acceptor(impl->executor());
  const asio::ip::tcp::endpoint endpoint(address, parts->port);
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::io_error_from(ec));
  impl->local = acceptor.local_endpoint();
  impl->acceptor.emplace(std::move(acceptor));

  for (const auto& code : o.setup_codes) impl->add_setup_code(code);
  rt::spawn(impl->executor(), impl->accept_loop());
  base::log::info(LOG, "listening on {}", endpoint_text(impl->local));
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

asio::ip::tcp::endpoint Relay::endpoint() const { return impl_->local; }

std::string Relay::address() const { return endpoint_text(impl_->local); }

const std::string& Relay::fingerprint() const { return impl_->fingerprint; }

std::string Relay::issue_setup_code() {
  return impl_->on_thread(
      [](Impl& i) -> asio::awaitable<std::string> { co_return i.add_setup_code(i.fresh_setup_code()); }(*impl_));
}

bool Relay::wake_on_lan(std::string_view device, proto::MacAddress mac) {
  return impl_->on_thread([](Impl& i, std::string id, proto::MacAddress m) -> asio::awaitable<bool> {
    co_return i.wake_device(id, m);
  }(*impl_, std::string(device), mac));
}

std::optional<std::string> Relay::reassign(std::string_view number) {
  return impl_->on_thread([](Impl& i, std::string old) -> asio::awaitable<std::optional<std::string>> {
    auto it = i.hosts.find(old);
    if (it == i.hosts.end()) co_return std::nullopt;
    auto rec = it->second;
    i.thread.check();
    i.hosts.erase(it);
    rec->number = i.fresh_number();
    i.hosts[rec->number] = rec;
    Impl::send_host(rec->control,
                    proto::relay::Assigned{rec->number, rec->token, cut(i.options.label, MAX_LABEL_BYTES)});
    co_return rec->number;
  }(*impl_, std::string(number)));
}

void Relay::misbehave(Misbehaviour how) {
  impl_->on_thread([](Impl& i, Misbehaviour m) -> asio::awaitable<void> {
    i.misbehaviours.push_back(m);
    co_return;
  }(*impl_, how));
}

std::vector<HelloSeen> Relay::hellos() const {
  return impl_->on_thread([](Impl& i) -> asio::awaitable<std::vector<HelloSeen>> { co_return i.hellos; }(*impl_));
}

std::vector<HostView> Relay::hosts() const {
  return impl_->on_thread([](Impl& i) -> asio::awaitable<std::vector<HostView>> {
    std::vector<HostView> out;
    for (const auto& [number, rec] : i.hosts) {
      i.thread.check();
      out.push_back(HostView{number, rec->device, rec->invite_code, rec->control != nullptr, i.viewers_of(rec).size()});
    }
    co_return out;
  }(*impl_));
}

std::vector<std::vector<std::string>> Relay::alpn_offers() const {
  return impl_->on_thread([](Impl& i) -> asio::awaitable<std::vector<std::vector<std::string>>> {
    co_return std::vector<std::vector<std::string>>(i.alpn_log.offers.begin(), i.alpn_log.offers.end());
  }(*impl_));
}

void Relay::stop() {
  if (!impl_ || impl_->stopping.is_cancelled()) return;
  impl_->on_thread(impl_->shut_down());
  impl_->runtime.shutdown(std::chrono::milliseconds(0));
}

}  // namespace peers
