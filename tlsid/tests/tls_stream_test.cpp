#include "tlsid/tls_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <asio/experimental/deferred.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "runtime/strand_check.hpp"
#include "support.hpp"
#include "testing/child.hpp"
#include "testing/openssl_server.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::deferred;
using asio::ip::tcp;
using tlsid::TlsStream;
using vtest::run;

namespace {

const tlsid::ServerName RELAYHOST{tlsid::ServerName::Kind::Dns, "relayhost"};

tlsid::TlsIdentity make_identity(std::string_view name = "vantreska") {
  auto id = tlsid::generate_identity(name);
  if (!id) {
    ADD_FAILURE() << id.error().text();
    return {};
  }
  return std::move(*id);
}

tlsid::SharedTlsSettings server_settings(const tlsid::TlsIdentity& id) {
  auto settings = tlsid::server_config(id);
  EXPECT_TRUE(settings) << settings.error().text();
  return *settings;
}

// Both handshakes at once, each in a coroutine of its own, the way a race would run them.
awaitable<std::pair<asio::error_code, asio::error_code>> handshake_both(TlsStream& client, TlsStream& server) {
  auto client_done = client.async_handshake(rt::AS_TUPLE);
  auto server_done = server.async_handshake(rt::AS_TUPLE);
  auto [client_r, server_r] = co_await rt::all_of(std::move(client_done), std::move(server_done));
  co_return std::pair{std::get<0>(client_r), std::get<0>(server_r)};
}

struct ReadAll {
  std::string data;
  asio::error_code end;
};

awaitable<ReadAll> read_all(TlsStream& s) {
  ReadAll r;
  char buf[1000];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), rt::AS_TUPLE);
    r.data.append(buf, n);
    if (ec) {
      r.end = ec;
      co_return r;
    }
  }
}

awaitable<asio::error_code> write_text(TlsStream& s, std::string text) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), rt::AS_TUPLE);
  EXPECT_TRUE(ec || n == text.size());
  co_return ec;
}

awaitable<asio::error_code> write_then_shutdown(TlsStream& s, std::string text) {
  if (auto ec = co_await write_text(s, std::move(text))) co_return ec;
  auto [ec] = co_await s.async_shutdown_send(rt::AS_TUPLE);
  co_return ec;
}

// A pair of our own streams over loopback, handshaken: client with base settings and SNI relayhost.
struct Connected {
  asio::io_context io;
  tlsid::TlsIdentity identity = make_identity();
  std::optional<TlsStream> client;
  std::optional<TlsStream> server;

  explicit Connected(tlsid::SharedTlsSettings client_settings = tlsid::base_client_config(),
                     tlsid::ServerName name = RELAYHOST) {
    auto [c, s] = tlsid::test::tcp_pair(io);
    client.emplace(std::move(c), std::move(client_settings), name);
    server.emplace(std::move(s), server_settings(identity));
    auto [client_ec, server_ec] = run(io, handshake_both(*client, *server));
    EXPECT_FALSE(client_ec) << client_ec.message();
    EXPECT_FALSE(server_ec) << server_ec.message();
  }
};

// An EC key whose public point is `pub_from`'s and whose private scalar is `priv_from`'s: OpenSSL takes
// it for `pub_from`'s certificate (it compares public keys only), but its signatures do not verify.
std::vector<std::uint8_t> mismatched_key(const tlsid::TlsIdentity& pub_from, const tlsid::TlsIdentity& priv_from) {
  const auto a = tlsid::test::private_key_of(pub_from);
  const auto b = tlsid::test::private_key_of(priv_from);
  unsigned char pub[128];
  std::size_t pub_len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(a.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len), 1);
  BIGNUM* priv = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(b.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* mixed = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &mixed, EVP_PKEY_KEYPAIR, params), 1);

  tlsid::Pkcs8Ptr info(EVP_PKEY2PKCS8(mixed));
  auto der = tlsid::der_of<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(info.get(), true);
  EVP_PKEY_free(mixed);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return der;
}

awaitable<base::Result<TlsStream>> connect_to(tcp::endpoint ep, tlsid::SharedTlsSettings settings,
                                              tlsid::ServerName name) {
  co_return co_await tlsid::connect_tls_client(co_await asio::this_coro::executor, ep, std::move(settings),
                                               std::move(name));
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

}  // namespace

awaitable<std::pair<ReadAll, ReadAll>> ping_pong(TlsStream& client, TlsStream& server) {
  co_await write_then_shutdown(client, "ping");
  co_await write_then_shutdown(server, "pong");
  ReadAll at_server = co_await read_all(server);
  ReadAll at_client = co_await read_all(client);
  co_return std::pair{std::move(at_server), std::move(at_client)};
}

TEST(TlsStream, HandshakeBetweenOurClientAndServer) {
  Connected c;
  EXPECT_EQ(c.client->protocol_version(), "TLSv1.3");
  EXPECT_EQ(c.server->protocol_version(), "TLSv1.3");
  EXPECT_EQ(c.client->peer_cert_der(), c.identity.cert_der);
  EXPECT_TRUE(tlsid::pin_matches(c.client->peer_cert_der(), tlsid::cert_fingerprint(c.identity.cert_der)));
  EXPECT_TRUE(c.server->peer_cert_der().empty()) << "no client certificate";

  auto [at_server, at_client] = run(c.io, ping_pong(*c.client, *c.server));
  EXPECT_EQ(at_server.data, "ping");
  EXPECT_EQ(at_server.end, asio::error::eof);
  EXPECT_EQ(at_client.data, "pong");
  EXPECT_EQ(at_client.end, asio::error::eof);
}

TEST(TlsStream, ServerNameIndicationOnlyForDnsNames) {
  const struct {
    const char* addr;
    const char* sni;  // nullptr: none sent
  } cases[] = {
      {"relayhost:443", "relayhost"}, {"relay.example.org.:443", "relay.example.org"}, {"127.0.0.1:443", nullptr},
      {"[::1]:443", nullptr},         {"tls://relayhost:443", "pelloquarden"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.addr);
    Connected c(tlsid::base_client_config(), tlsid::server_name_for(k.addr));
    const char* seen = SSL_get_servername(c.server->native_handle(), TLSEXT_NAMETYPE_host_name);
    if (k.sni == nullptr) {
      EXPECT_EQ(seen, nullptr);
    } else {
      ASSERT_NE(seen, nullptr);
      EXPECT_STREQ(seen, k.sni);
    }
  }
}

awaitable<ReadAll> refuse_on_pin(TlsStream& client, TlsStream& server, std::string pin) {
  if (!tlsid::pin_matches(client.peer_cert_der(), pin)) client.close();
  co_return co_await read_all(server);
}

TEST(TlsStream, WrongPinClosesBeforeAnythingIsWritten) {
  Connected c;
  const std::string other_pin = tlsid::cert_fingerprint(make_identity().cert_der);
  ASSERT_FALSE(tlsid::pin_matches(c.client->peer_cert_der(), other_pin));
  const ReadAll seen = run(c.io, refuse_on_pin(*c.client, *c.server, other_pin));
  EXPECT_EQ(seen.data, "") << "the server received application data";
  EXPECT_EQ(seen.end, asio::ssl::error::stream_truncated) << seen.end.message();
}

TEST(TlsStream, ServerWhoseKeyDidNotSignIsRefused) {
  asio::io_context io;
  const auto a = make_identity();
  const auto b = make_identity();
  auto settings = tlsid::server_config(tlsid::TlsIdentity{a.cert_der, mismatched_key(a, b)});
  ASSERT_TRUE(settings) << "OpenSSL takes the key: " << settings.error().text();

  auto [c, s] = tlsid::test::tcp_pair(io);
  TlsStream client(std::move(c), tlsid::base_client_config(), RELAYHOST);
  TlsStream server(std::move(s), *settings);
  auto [client_ec, server_ec] = run(io, handshake_both(client, server));
  EXPECT_EQ(client_ec.category(), asio::error::get_ssl_category());
  EXPECT_EQ(client_ec.message(), "bad signature (SSL routines)");
  EXPECT_TRUE(server_ec) << "the server learns of the refusal through the client's alert";
  const auto io_error = base::io_error_from(client_ec);
  EXPECT_EQ(io_error.kind, base::IoKind::InvalidData);
  EXPECT_EQ(io_error.text, "bad signature (SSL routines)");
}

TEST(TlsStream, ExpiredForeignCertificateIsAcceptedUntilThePin) {
  asio::io_context io;
  auto id = make_identity("somebody-else");
  id.cert_der = tlsid::test::expired_copy(id);
  auto [c, s] = tlsid::test::tcp_pair(io);
  TlsStream client(std::move(c), tlsid::base_client_config(), RELAYHOST);
  TlsStream server(std::move(s), server_settings(id));
  auto [client_ec, server_ec] = run(io, handshake_both(client, server));
  EXPECT_FALSE(client_ec) << client_ec.message();
  EXPECT_FALSE(server_ec) << server_ec.message();
  EXPECT_TRUE(tlsid::pin_matches(client.peer_cert_der(), tlsid::cert_fingerprint(id.cert_der)));
}

TEST(TlsStream, Tls12OnlyServerIsRefused) {
  const auto id = make_identity();
  vtest::OpenSslServer server(id.cert_der, id.key_der, {"-tls1_2"});
  ASSERT_NE(server.port(), 0);
  asio::io_context io;
  auto r = run(io, connect_to(loopback(server.port()), tlsid::base_client_config(), RELAYHOST));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::IoKind::InvalidData);
  EXPECT_EQ(r.error().text, "tlsv1 alert protocol version (SSL routines)");
}

TEST(TlsStream, PinLaterRefusesTls12EvenWhereTheContextAllowsIt) {
  const auto id = make_identity();
  vtest::OpenSslServer server(id.cert_der, id.key_der, {"-tls1_2"});
  ASSERT_NE(server.port(), 0);
  const auto tls12_client = [](bool pin_later) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (pin_later) tlsid::PinLater::install(ctx);
    return std::make_shared<const tlsid::TlsSettings>(tlsid::TlsSettings::Role::Client, ctx);
  };
  asio::io_context io;
  auto plain = run(io, connect_to(loopback(server.port()), tls12_client(false), RELAYHOST));
  ASSERT_TRUE(plain) << "the server speaks TLS 1.2: " << plain.error().text;
  EXPECT_EQ(plain->protocol_version(), "TLSv1.2");
  plain->close();  // s_server serves one connection at a time
  auto refused = run(io, connect_to(loopback(server.port()), tls12_client(true), RELAYHOST));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "unsupported protocol (SSL routines)");
}

awaitable<int> serve_connections(tcp::acceptor& acceptor, tlsid::SharedTlsSettings settings, int count) {
  int handshakes = 0;
  for (int i = 0; i < count; ++i) {
    auto stream = co_await tlsid::accept_tls_server(acceptor, acceptor.get_executor(), settings);
    if (!stream) continue;
    ++handshakes;
    co_await read_all(*stream);
  }
  co_return handshakes;
}

TEST(TlsStream, OpenSslClientIsNeverResumed) {
  asio::io_context io;
  tcp::acceptor acceptor(io, loopback(0));
  vtest::Child client({"openssl", "s_client", "-connect",
                       "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "-tls1_3", "-reconnect",
                       "-alpn", "vantreska/1"});
  client.close_stdin();
  EXPECT_EQ(run(io, serve_connections(acceptor, server_settings(make_identity()), 6)), 6);
  const std::string out = client.finish();
  std::size_t fresh = 0;
  for (std::size_t at = out.find("\nNew, TLSv1.3"); at != std::string::npos; at = out.find("\nNew, TLSv1.3", at + 1)) {
    ++fresh;
  }
  EXPECT_EQ(fresh, 6u) << out;
  EXPECT_EQ(out.find("Reused"), std::string::npos) << out;
  EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos) << "the server selects no ALPN";
}

awaitable<void> greet_connections(tcp::acceptor& acceptor, tlsid::SharedTlsSettings settings, int count) {
  for (int i = 0; i < count; ++i) {
    auto stream = co_await tlsid::accept_tls_server(acceptor, acceptor.get_executor(), settings);
    if (!stream) continue;
    co_await write_then_shutdown(*stream, "hello\n");
    co_await read_all(*stream);
  }
}

// One s_client saves what the server gave it for resumption, a second offers it back. The first reads
// the server's greeting before it ends, so tickets sent after the handshake reach it.
std::string resume_with_s_client(tlsid::SharedTlsSettings settings) {
  asio::io_context io;
  tcp::acceptor acceptor(io, loopback(0));
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  vtest::TempDir dir;
  const std::string session = (dir / "session.pem").string();
  std::string out;
  for (const char* option : {"-sess_out", "-sess_in"}) {
    if (std::string_view(option) == "-sess_in" && !std::filesystem::exists(session)) break;
    vtest::Child client({"openssl", "s_client", "-connect", addr, "-tls1_3", "-ign_eof", option, session});
    client.close_stdin();
    run(io, greet_connections(acceptor, settings, 1));
    out += client.finish();
  }
  return out;
}

TEST(TlsStream, OpenSslClientCannotResumeWithSavedSession) {
  const auto id = make_identity();
  const std::string ours = resume_with_s_client(server_settings(id));
  EXPECT_EQ(ours.find("Reused"), std::string::npos) << ours;

  // The probe does see resumption where OpenSSL's ticket defaults are back.
  auto usual = server_settings(id);
  SSL_CTX_set_num_tickets(usual->native_handle(), 2);
  SSL_CTX_clear_options(usual->native_handle(), SSL_OP_NO_TICKET);
  const std::string theirs = resume_with_s_client(usual);
  EXPECT_NE(theirs.find("Reused, TLSv1.3"), std::string::npos) << theirs;
}

std::atomic<int> g_tickets{0};

int count_ticket(SSL*, SSL_SESSION*) {
  ++g_tickets;
  return 0;
}

awaitable<ReadAll> read_after_greeting(TlsStream& client, TlsStream& server) {
  co_await write_then_shutdown(server, "hello");
  co_return co_await read_all(client);
}

// Tickets, if any, arrive right after the server's handshake, before its first data.
int tickets_issued(tlsid::SharedTlsSettings server) {
  auto client = tlsid::base_client_config();
  SSL_CTX_set_session_cache_mode(client->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(client->native_handle(), count_ticket);
  g_tickets = 0;
  asio::io_context io;
  auto [c, s] = tlsid::test::tcp_pair(io);
  TlsStream cs(std::move(c), client, RELAYHOST);
  TlsStream ss(std::move(s), std::move(server));
  auto [client_ec, server_ec] = run(io, handshake_both(cs, ss));
  EXPECT_FALSE(client_ec || server_ec);
  EXPECT_EQ(run(io, read_after_greeting(cs, ss)).data, "hello");
  return g_tickets;
}

TEST(TlsStream, ServerIssuesNoTickets) {
  const auto id = make_identity();
  EXPECT_EQ(tickets_issued(server_settings(id)), 0);

  // The same settings with OpenSSL's ticket defaults back do issue some: the probe sees tickets.
  auto usual = server_settings(id);
  SSL_CTX_set_num_tickets(usual->native_handle(), 2);
  SSL_CTX_clear_options(usual->native_handle(), SSL_OP_NO_TICKET);
  EXPECT_EQ(tickets_issued(usual), 2);
}

TEST(TlsStream, AlpnClientsAreIndependent) {
  const auto id = make_identity();
  vtest::OpenSslServer server(id.cert_der, id.key_der, {"-tls1_3", "-alpn", "vantreska/1"});
  ASSERT_NE(server.port(), 0);
  asio::io_context io;
  auto a = tlsid::client_config_with_alpn("vantreska/1");
  auto b = tlsid::client_config_with_alpn("vantreska/1");
  // Changing one changes nothing in the other.
  const unsigned char other[] = "\x07other/2";
  ASSERT_EQ(SSL_CTX_set_alpn_protos(a->native_handle(), other, sizeof other - 1), 0);

  auto with_a = run(io, connect_to(loopback(server.port()), a, RELAYHOST));
  ASSERT_FALSE(with_a) << "s_server refuses a client that offers no protocol of its own";
  EXPECT_EQ(with_a.error().text, "tlsv1 alert no application protocol (SSL routines)");
  a.reset();
  auto with_b = run(io, connect_to(loopback(server.port()), b, RELAYHOST));
  ASSERT_TRUE(with_b) << with_b.error().text;
  EXPECT_EQ(with_b->alpn_protocol(), "vantreska/1");
  EXPECT_EQ(with_b->protocol_version(), "TLSv1.3");
}

TEST(TlsStream, OurServerSelectsNoAlpn) {
  Connected c(tlsid::client_config_with_alpn("vantreska/1"));
  EXPECT_EQ(c.client->alpn_protocol(), "");
  EXPECT_EQ(c.server->alpn_protocol(), "");
}

// One side shuts its sending side while its own read is outstanding; the other reads to the end, then
// answers and shuts down too. Both get all of the other's data and then eof.
awaitable<ReadAll> shut_first(TlsStream& s, std::string text) {
  auto reading = read_all(s);
  auto writing = write_then_shutdown(s, std::move(text));
  auto [read, ec] = co_await rt::all_of(std::move(reading), std::move(writing));
  EXPECT_FALSE(ec) << ec.message();
  co_return read;
}

awaitable<ReadAll> answer_after_end(TlsStream& s, std::string text) {
  ReadAll read = co_await read_all(s);
  auto ec = co_await write_then_shutdown(s, std::move(text));
  EXPECT_FALSE(ec) << "writing after the peer's close_notify: " << ec.message();
  co_return read;
}

awaitable<std::tuple<ReadAll, ReadAll>> half_close(TlsStream& first, TlsStream& second) {
  auto shutting = shut_first(first, std::string(20000, 'f'));
  auto answering = answer_after_end(second, "second's answer");
  auto both = co_await rt::all_of(std::move(shutting), std::move(answering));
  co_return both;
}

TEST(TlsStream, HalfCloseWorksBothWays) {
  for (const bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client shuts first" : "server shuts first");
    Connected c;
    TlsStream& first = client_first ? *c.client : *c.server;
    TlsStream& second = client_first ? *c.server : *c.client;
    auto [at_first, at_second] = run(c.io, half_close(first, second));
    EXPECT_EQ(at_second.data, std::string(20000, 'f'));
    EXPECT_EQ(at_second.end, asio::error::eof);
    EXPECT_EQ(at_first.data, "second's answer");
    EXPECT_EQ(at_first.end, asio::error::eof);
  }
}

enum class PeerEnd { CloseNotify, Fin, Reset };

awaitable<ReadAll> end_peer(TlsStream& reader, TlsStream& peer, PeerEnd how) {
  co_await write_text(peer, "last words");
  if (how == PeerEnd::CloseNotify) co_await peer.async_shutdown_send(rt::AS_TUPLE);
  if (how == PeerEnd::Reset) peer.socket().set_option(asio::socket_base::linger(true, 0));
  peer.close();
  co_return co_await read_all(reader);
}

TEST(TlsStream, HowThePeerEndedIsTold) {
  const struct {
    PeerEnd how;
    asio::error_code code;
    base::IoKind kind;
    std::string text;
  } cases[] = {
      {PeerEnd::CloseNotify, asio::error::eof, base::IoKind::UnexpectedEof, "unexpected end of stream"},
      {PeerEnd::Fin, asio::ssl::error::stream_truncated, base::IoKind::UnexpectedEof, "unexpected end of stream"},
      {PeerEnd::Reset, asio::error::connection_reset, base::IoKind::ConnectionReset,
       "Connection reset by peer (os error 104)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    Connected c;
    const ReadAll r = run(c.io, end_peer(*c.client, *c.server, k.how));
    if (k.how != PeerEnd::Reset) {
      EXPECT_EQ(r.data, "last words");  // a reset may overtake the data
    }
    EXPECT_EQ(r.end, k.code) << r.end.message();
    const auto e = base::io_error_from(r.end);
    EXPECT_EQ(e.kind, k.kind);
    EXPECT_EQ(e.text, k.text);
  }
}

awaitable<asio::error_code> write_until_refused(TlsStream& s) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000; ++i) {
    auto [ec, n] = co_await s.async_write_some(asio::buffer("x", 1), rt::AS_TUPLE);
    if (ec) co_return ec;
    pause.expires_after(1ms);
    co_await pause.async_wait(use_awaitable);
  }
  co_return asio::error_code{};
}

// With the default SIGPIPE action still in place, a write to a closed peer ends the process unless the
// stream sends without the signal.
TEST(TlsStream, WritingToAClosedPeerIsAnErrorNotASignal) {
  Connected c;
  c.server->close();
  const auto ec = run(c.io, write_until_refused(*c.client));
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
}

// A read that loses a race against a timer is cancelled through its slot; nothing is lost, and the next
// read gets the data that came later.
awaitable<std::string> read_loses_then_reads(TlsStream& reader, TlsStream& writer) {
  char buf[64];
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 1ms);
  auto read = reader.async_read_some(asio::buffer(buf), rt::AS_TUPLE);
  auto timed_out = timer.async_wait(rt::AS_TUPLE);
  auto r = co_await rt::first_of(std::move(read), std::move(timed_out));
  EXPECT_EQ(r.winner, 1u) << "the timer wins";
  // A lost read either ended with operation_aborted or was cut off before it took anything.
  if (const auto& lost = std::get<0>(r.values)) {
    EXPECT_EQ(std::get<0>(*lost), asio::error::operation_aborted);
    EXPECT_EQ(std::get<1>(*lost), 0u);
  }
  EXPECT_FALSE(std::get<0>(*std::get<1>(r.values)));
  co_await write_text(writer, "late");
  auto [ec, got] = co_await asio::async_read(reader, asio::buffer(buf, 4), rt::AS_TUPLE);
  EXPECT_FALSE(ec) << ec.message();
  co_return std::string(buf, got);
}

TEST(TlsStream, CancelledReadLosesNothing) {
  Connected c;
  EXPECT_EQ(run(c.io, read_loses_then_reads(*c.client, *c.server)), "late");
}

awaitable<asio::error_code> read_while_closed(TlsStream& s) {
  char buf[16];
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  timer.async_wait([&s](asio::error_code) { s.close(); });
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), rt::AS_TUPLE);
  EXPECT_EQ(n, 0u);
  co_return ec;
}

TEST(TlsStream, CloseEndsAnOutstandingRead) {
  Connected c;
  EXPECT_EQ(run(c.io, read_while_closed(*c.client)), asio::error::operation_aborted);
  EXPECT_FALSE(c.client->is_open());
}

// A record holds at most 16 KiB. Records that have all arrived come in one read, and a write that the
// socket has room for goes in one step, rather than a pass through the executor for each record.
awaitable<std::pair<std::size_t, std::size_t>> bulk_steps(TlsStream& writer, TlsStream& reader, std::size_t size) {
  const std::string out(size, 'b');
  auto [write_ec, written] = co_await writer.async_write_some(asio::buffer(out), rt::AS_TUPLE);
  EXPECT_FALSE(write_ec) << write_ec.message();
  std::string in(size, '\0');
  auto [read_ec, got] = co_await reader.async_read_some(asio::buffer(in), rt::AS_TUPLE);
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(in.substr(0, got), out.substr(0, got));
  co_return std::pair{written, got};
}

TEST(TlsStream, ManyRecordsMoveInOneStep) {
  Connected c;
  const std::size_t size = 100'000;  // seven records, far less than a loopback socket's buffer
  const auto [written, got] = run(c.io, bulk_steps(*c.server, *c.client, size));
  EXPECT_EQ(written, size);
  EXPECT_GT(got, 0x4000u * 3);
}

// Reads of every size, a frame reader's few header bytes among them, cut the records that arrived together
// anywhere, and every byte still comes out once and in order.
awaitable<std::string> uneven_reads(TlsStream& writer, TlsStream& reader, const std::string& out) {
  auto [write_ec, written] = co_await asio::async_write(writer, asio::buffer(out), rt::AS_TUPLE);
  EXPECT_FALSE(write_ec) << write_ec.message();
  asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
  co_await settle.async_wait(use_awaitable);
  constexpr std::size_t SIZES[] = {4, 1, 0x4000 - 5, 0x4001, 3, 0x9000, 1, 7000};
  std::string in;
  for (std::size_t i = 0; in.size() < out.size(); ++i) {
    std::string part(std::min(SIZES[i % std::size(SIZES)], out.size() - in.size()), '\0');
    auto [ec, got] = co_await asio::async_read(reader, asio::buffer(part), rt::AS_TUPLE);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) break;
    in += part.substr(0, got);
  }
  co_return in;
}

TEST(TlsStream, UnevenReadsAcrossRecordsGetEveryByteInOrder) {
  Connected c;
  std::string out(300'000, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 2654435761u >> 13);
  EXPECT_EQ(run(c.io, uneven_reads(*c.server, *c.client, out)), out);
}

// The kernel's tcpi_segs_out and tcpi_notsent_bytes (what the socket holds that it has not sent). Its
// tcp_info goes on past the end of the C library's with four 64-bit counters and then these, with
// tcpi_segs_in between them.
struct SentCounts {
  std::uint32_t segments = 0;
  std::uint32_t not_sent = 0;
};
SentCounts sent_counts(TlsStream& s) {
  constexpr std::size_t AT = sizeof(tcp_info) + 4 * sizeof(std::uint64_t);
  std::array<std::uint8_t, 512> info{};
  socklen_t len = info.size();
  EXPECT_EQ(::getsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_INFO, info.data(), &len), 0);
  EXPECT_GE(len, AT + 12);
  SentCounts counts;
  std::memcpy(&counts.segments, info.data() + AT, sizeof counts.segments);
  std::memcpy(&counts.not_sent, info.data() + AT + 8, sizeof counts.not_sent);
  return counts;
}

awaitable<std::size_t> write_one_step(TlsStream& writer, std::size_t size) {
  auto [ec, n] = co_await writer.async_write_some(asio::buffer(std::string(size, 'b')), rt::AS_TUPLE);
  EXPECT_FALSE(ec) << ec.message();
  co_return n;
}

// A step hands over at most 256 KiB, but less than a record beyond that goes along rather than in a step of
// its own: a 256 KiB chunk and its frame header are one step. A larger write still stops at 256 KiB.
TEST(TlsStream, AWriteJustOverAStepGoesInOneStep) {
  constexpr std::size_t STEP = 0x40000;
  for (const auto& [size, step] :
       {std::pair{STEP + 20, STEP + 20}, std::pair{STEP + 0x4000, STEP + 0x4000}, std::pair{STEP + 0x4001, STEP}}) {
    SCOPED_TRACE(size);
    Connected c;
    // Room for the whole write at once, so that only the step's own limit cuts it.
    c.server->socket().set_option(asio::socket_base::send_buffer_size(1 << 20));
    EXPECT_EQ(run(c.io, write_one_step(*c.server, size)), step);
  }
}

awaitable<asio::error_code> read_exactly(TlsStream& s, std::string& into) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(into), rt::AS_TUPLE);
  co_return ec;
}

// With TCP_NODELAY every record would leave as a segment of its own; a bulk write step leaves as full
// segments instead (two for seven records on loopback, a few more where the receiver's window splits them
// on a slow run). The step's last record pushes them all out: a last record held back too would wait in the
// socket for a probe timer, which shows when a step of two records has completed.
TEST(TlsStream, ABulkWriteOnANoDelaySocketLeavesInFullSegments) {
  for (const std::size_t size : {std::size_t{100'000}, std::size_t{0x4000 + 1}}) {
    SCOPED_TRACE(size);
    Connected c;
    c.server->socket().set_option(asio::ip::tcp::no_delay(true));
    const auto before = sent_counts(*c.server).segments;
    const std::size_t records = (size + 0x3FFF) / 0x4000;
    ASSERT_EQ(run(c.io, write_one_step(*c.server, size)), size);
    const auto after = sent_counts(*c.server);
    if (records > 2) {
      EXPECT_LT(after.segments - before, records);
    } else {
      EXPECT_EQ(after.not_sent, 0u);
    }
    std::string in(size, '\0');
    EXPECT_EQ(run(c.io, read_exactly(*c.client, in)), asio::error_code());
  }
}

// A close_notify or a reset that arrives with the last data: the data is read first, and the end is told
// by the read after it.
awaitable<std::vector<std::pair<std::size_t, asio::error_code>>> reads_until_end(TlsStream& reader) {
  std::vector<std::pair<std::size_t, asio::error_code>> reads;
  std::string buf(0x10000, '\0');
  for (;;) {
    auto [ec, n] = co_await reader.async_read_some(asio::buffer(buf), rt::AS_TUPLE);
    reads.emplace_back(n, ec);
    if (ec) co_return reads;
  }
}

awaitable<std::vector<std::pair<std::size_t, asio::error_code>>> data_then_end(TlsStream& reader, TlsStream& peer,
                                                                               PeerEnd how) {
  co_await write_text(peer, std::string(3000, 'd'));
  if (how == PeerEnd::CloseNotify) co_await peer.async_shutdown_send(rt::AS_TUPLE);
  peer.close();
  // Both have arrived before the first read.
  asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
  co_await settle.async_wait(use_awaitable);
  co_return co_await reads_until_end(reader);
}

TEST(TlsStream, DataThatArrivedWithTheEndIsReadFirst) {
  for (const auto& [how, end] : {std::pair{PeerEnd::CloseNotify, asio::error_code(asio::error::eof)},
                                 std::pair{PeerEnd::Fin, asio::error_code(asio::ssl::error::stream_truncated)}}) {
    SCOPED_TRACE(end.message());
    Connected c;
    const auto reads = run(c.io, data_then_end(*c.client, *c.server, how));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], std::pair(std::size_t{3000}, asio::error_code()));
    EXPECT_EQ(reads[1], std::pair(std::size_t{0}, end));
  }
}

TEST(TlsStream, ConnectFailureIsAnIoError) {
  asio::io_context io;
  tcp::endpoint closed;
  {
    tcp::acceptor probe(io, loopback(0));
    closed = probe.local_endpoint();
  }
  auto r = run(io, connect_to(closed, tlsid::base_client_config(), RELAYHOST));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::IoKind::ConnectionRefused);
  EXPECT_EQ(r.error().text, "Connection refused (os error 111)");
}

awaitable<asio::error_code> handshake(TlsStream& s) {
  auto [ec] = co_await s.async_handshake(rt::AS_TUPLE);
  co_return ec;
}

// Both directions at once with a read and a write outstanding on each stream, each stream on its own
// strand of a two-thread pool, through asio::async_read / async_write as the frame layer uses them.
awaitable<std::string> duplex(TlsStream& s, std::string out) {
  std::string in(out.size(), '\0');
  auto reading = read_exactly(s, in);
  auto writing = write_text(s, out);
  auto [read_ec, write_ec] = co_await rt::all_of(std::move(reading), std::move(writing));
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_FALSE(write_ec) << write_ec.message();
  co_return in;
}

TEST(TlsStream, FullDuplexOnStrandsOfTwoThreads) {
  asio::io_context io(2);
  const auto id = make_identity();
  auto client_strand = asio::make_strand(io);
  auto server_strand = asio::make_strand(io);
  auto [c, s] = tlsid::test::tcp_pair(client_strand, server_strand);
  TlsStream client(std::move(c), tlsid::base_client_config(), RELAYHOST);
  TlsStream server(std::move(s), server_settings(id));
  // Each handshake on its stream's strand, where every operation of a stream starts.
  auto client_handshake = asio::co_spawn(client_strand, handshake(client), asio::use_future);
  auto server_handshake = asio::co_spawn(server_strand, handshake(server), asio::use_future);
  io.run_for(20s);
  ASSERT_EQ(client_handshake.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(server_handshake.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(client_handshake.get(), asio::error_code());
  ASSERT_EQ(server_handshake.get(), asio::error_code());

  std::string to_server(3 << 20, '\0');
  std::string to_client(3 << 20, '\0');
  for (std::size_t i = 0; i < to_server.size(); ++i) {
    to_server[i] = static_cast<char>(i * 7 + i / 4093);
    to_client[i] = static_cast<char>(i * 13 + i / 8191);
  }
  auto at_server = asio::co_spawn(server_strand, duplex(server, to_client), asio::use_future);
  auto at_client = asio::co_spawn(client_strand, duplex(client, to_server), asio::use_future);
  io.restart();
  std::thread second([&io] { io.run_for(20s); });
  io.run_for(20s);
  second.join();
  ASSERT_EQ(at_server.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(at_client.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(at_server.get() == to_server);
  EXPECT_TRUE(at_client.get() == to_client);
}

// A sequence of buffers is written in steps that go on from one buffer to the next, and a step cut short
// by a full socket, in the middle of a record or between two buffers, is finished by the next. Small socket
// buffers and a reader that starts late make that happen; the writer gathers its records (TCP_NODELAY), so a
// held record would stall the transfer.
awaitable<std::pair<asio::error_code, asio::error_code>> pieces_through_small_buffers(TlsStream& writer,
                                                                                      TlsStream& reader,
                                                                                      const std::string& out) {
  const std::array<asio::const_buffer, 3> pieces{asio::buffer(out.data(), 7),
                                                 asio::buffer(out.data() + 7, out.size() - 20),
                                                 asio::buffer(out.data() + out.size() - 13, 13)};
  std::string in(out.size(), '\0');
  auto writing = [&]() -> awaitable<asio::error_code> {
    auto [ec, n] = co_await asio::async_write(writer, pieces, rt::AS_TUPLE);
    EXPECT_EQ(n, out.size());
    co_return ec;
  };
  // The reader starts late, so the writer meets a full socket at once.
  auto reading = [&]() -> awaitable<asio::error_code> {
    asio::steady_timer late(co_await asio::this_coro::executor, 20ms);
    co_await late.async_wait(rt::AS_TUPLE);
    co_return co_await read_exactly(reader, in);
  };
  auto [write_ec, read_ec] = co_await rt::all_of(writing(), reading());
  EXPECT_TRUE(in == out);
  co_return std::pair{write_ec, read_ec};
}

TEST(TlsStream, ABufferSequenceGoesThroughAFullSocketWhole) {
  Connected c;
  c.server->socket().set_option(asio::ip::tcp::no_delay(true));
  c.server->socket().set_option(asio::socket_base::send_buffer_size(65536));
  c.client->socket().set_option(asio::socket_base::receive_buffer_size(65536));
  std::string out(1 << 20, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + i / 4093);
  const auto [write_ec, read_ec] = run(c.io, pieces_through_small_buffers(*c.server, *c.client, out));
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
}

#ifdef RT_STRAND_CHECKS
// Builds with strand checks end the process when an operation or close() starts off the stream's strand.
TEST(TlsStreamDeathTest, UseOffTheStrandEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io;
  const auto strand = asio::make_strand(io);
  const auto with_stream = [&](auto use) {
    auto [c, s] = tlsid::test::tcp_pair(strand, strand);
    TlsStream client(std::move(c), tlsid::base_client_config(), RELAYHOST);
    use(client);
  };
  EXPECT_DEATH(with_stream([](TlsStream& t) { (void)t.async_handshake(deferred); }), "used off its strand");
  EXPECT_DEATH(with_stream([](TlsStream& t) { t.close(); }), "used off its strand");
  // On the strand the same calls pass.
  asio::post(strand, [&] { with_stream([](TlsStream& t) { t.close(); }); });
  io.run();
}
#endif
