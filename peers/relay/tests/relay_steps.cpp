#include "relay_steps.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include "runtime/runtime.hpp"
#include "tlsid/tls_config.hpp"
#include "tlsid/tls_stream.hpp"

namespace peers::test {

using namespace proto::relay;

RelayAccess access_to(const Relay& relay) {
  RelayAccess a{relay.address(), relay.fingerprint()};
  a.timings.connect = WAIT;
  return a;
}

ViewerRequest ask(const Relay& relay, std::string number, std::string name) {
  auto request = ViewerRequest::connect(access_to(relay), target::Number{std::move(number)}, std::move(name));
  if (!request) {
    ADD_FAILURE() << "viewer could not connect: " << request.error().text;
    std::abort();
  }
  return std::move(*request);
}

bool nine_digits(const std::string& number) {
  return number.size() == 9 && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Asked asked(const Relay& relay, std::string name) {
  auto host = attend(relay);
  auto viewer = ask(relay, host.assigned.number, std::move(name));
  auto request = host.link.expect<ConnectRequest>();
  if (!request) std::abort();
  return Asked{std::move(host), std::move(viewer), std::move(*request)};
}

DeviceRegistered register_pc(const Relay& relay, const std::string& code) {
  auto reg = HostLink::open_to(relay);
  EXPECT_TRUE(reg.send(hello_as(proto::role::Register{code})));
  auto registered = reg.expect<DeviceRegistered>();
  if (!registered) std::abort();
  EXPECT_TRUE(reg.ends_within());
  return *registered;
}

HostLink log_in_pc(const Relay& relay, const DeviceRegistered& pc) {
  auto service = HostLink::open_to(relay);
  EXPECT_TRUE(service.send(hello_as(proto::role::Registered{pc.id, pc.secret})));
  auto assigned = service.expect<Assigned>();
  EXPECT_TRUE(assigned && nine_digits(assigned->number));
  return service;
}

void RawViewer::send(const ViewerMsg& msg) {
  EXPECT_TRUE(link.send_frame(proto::Channel::Control, encode_viewer_msg(msg)));
}

std::optional<RelayEvent> RawViewer::next(milliseconds wait) {
  auto frame = link.read_frame(wait, proto::LINK_MAX_FRAME);
  if (!frame) return std::nullopt;
  auto ev = decode_relay_event(frame->payload);
  EXPECT_TRUE(ev);
  return ev ? std::optional<RelayEvent>(std::move(*ev)) : std::nullopt;
}

RawViewer raw_viewer(const Relay& relay, ViewerMsg first) {
  auto link = HostLink::open(relay.address(), relay.fingerprint(), VIEWER_ALPN);
  if (!link) std::abort();
  RawViewer v{std::move(*link)};
  v.send(first);
  return v;
}

bool handshake_offering(const Relay& relay, const std::vector<std::string>& alpn) {
  auto settings = tlsid::base_client_config();
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& name : alpn) {
      wire += static_cast<char>(name.size());
      wire += name;
    }
    // Before the settings serve a stream; the one OpenSSL call that returns 0 on success.
    EXPECT_EQ(SSL_CTX_set_alpn_protos(settings->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                                      static_cast<unsigned>(wire.size())),
              0);
  }
  rt::Runtime runtime(rt::RuntimeOptions{1, "handshake", {}});
  const bool done = runtime.block_on(
      [](asio::any_io_executor ex, asio::ip::tcp::endpoint to, tlsid::SharedTlsSettings s) -> asio::awaitable<bool> {
        tlsid::ServerName name{tlsid::ServerName::Kind::Ip, to.address().to_string()};
        auto stream = co_await tlsid::connect_tls_client(ex, to, std::move(s), std::move(name));
        if (!stream) co_return false;
        stream->close();
        co_return true;
      }(runtime.executor(), relay.endpoint(), std::move(settings)));
  runtime.shutdown(milliseconds(0));
  return done;
}

}  // namespace peers::test
