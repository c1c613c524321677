#include "tlsid/splice.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>

#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "support.hpp"
#include "testing/run.hpp"
#include "tlsid/tls_config.hpp"

namespace tlsid {
namespace {

using asio::awaitable;
using asio::ip::tcp;
// What a far end read until its stream ended, and how it ended.
struct Ended {
  std::string data;
  std::error_code end;
};

template <class Stream>
awaitable<Ended> read_to_end(Stream& s, std::optional<rt::CancellationToken> on_data) {
  Ended r;
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), rt::AS_TUPLE);
    r.data.append(buf, n);
    if (n > 0 && on_data) on_data->cancel();
    if (ec) {
      r.end = ec;
      co_return r;
    }
  }
}

// How the far end of the TLS side ends its sending after its text.
enum class TlsEnd { CloseNotify, CutWithoutCloseNotify, Reset, KeepsSending };
// How the far end of the TCP side ends its sending after its text.
enum class TcpEnd { Fin, AnswerAfterTheEnd, Reset, KeepsSending };

struct Case {
  const char* name;
  std::string tls_text;
  TlsEnd tls_end;
  std::string tcp_text;
  TcpEnd tcp_end;
  bool cancel_on_tls_data = false;  // the splice is cancelled once the TLS side has read something
};

awaitable<Ended> far_tls_side(TlsStream& s, Case c, std::optional<rt::CancellationToken> on_data) {
  if (!c.tls_text.empty()) {
    auto [write_error, n] = co_await asio::async_write(s, asio::buffer(c.tls_text), rt::AS_TUPLE);
    EXPECT_FALSE(write_error) << write_error.message();
  }
  if (c.tls_end == TlsEnd::CloseNotify) {
    auto [ec] = co_await s.async_shutdown_send(rt::AS_TUPLE);
    EXPECT_FALSE(ec) << ec.message();
  } else if (c.tls_end == TlsEnd::CutWithoutCloseNotify) {
    std::error_code ignored;
    s.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  auto got = co_await read_to_end(s, std::move(on_data));
  co_return got;
}

awaitable<Ended> far_tcp_side(tcp::socket& s, Case c) {
  std::error_code ignored;
  if (c.tcp_end == TcpEnd::AnswerAfterTheEnd) {
    // Only once the TLS side's end has come through: its text, then a FIN.
    auto got = co_await read_to_end(s, std::nullopt);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(c.tcp_text), rt::AS_TUPLE);
    EXPECT_FALSE(ec) << ec.message();
    s.shutdown(tcp::socket::shutdown_send, ignored);
    co_return got;
  }
  if (!c.tcp_text.empty()) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(c.tcp_text), rt::AS_TUPLE);
    EXPECT_FALSE(ec) << ec.message();
  }
  if (c.tcp_end == TcpEnd::Fin) s.shutdown(tcp::socket::shutdown_send, ignored);
  if (c.tcp_end == TcpEnd::Reset) {
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
    co_return Ended{};
  }
  auto got = co_await read_to_end(s, std::nullopt);
  co_return got;
}

struct Seen {
  Ended at_tls;
  Ended at_tcp;
};

awaitable<void> splice_until(TlsStream& mid_tls, tcp::socket& mid_tcp, rt::CancellationToken stop) {
  auto spliced = splice(mid_tls, mid_tcp);
  co_await rt::race(stop, std::move(spliced));
}

awaitable<Seen> splice_between(TlsStream& mid_tls, tcp::socket& mid_tcp, TlsStream& far_tls, tcp::socket& far_tcp,
                               Case c) {
  const rt::CancellationToken stop;
  auto on_data = c.cancel_on_tls_data ? std::optional(stop) : std::nullopt;
  auto spliced = splice_until(mid_tls, mid_tcp, stop);
  auto tls_far = far_tls_side(far_tls, c, on_data);
  auto tcp_far = far_tcp_side(far_tcp, c);
  auto [done, at_tls, at_tcp] = co_await rt::all_of(std::move(spliced), std::move(tls_far), std::move(tcp_far));
  co_return Seen{std::move(at_tls), std::move(at_tcp)};
}

// A TLS pair and a TCP pair over loopback; the splice joins the middle ends.
struct Joined {
  asio::io_context io;
  std::optional<TlsStream> far_tls, mid_tls;
  std::optional<tcp::socket> mid_tcp, far_tcp;

  Joined() {
    auto identity = generate_identity("splice");
    EXPECT_TRUE(identity);
    auto settings = server_config(*identity);
    EXPECT_TRUE(settings);
    auto [c, s] = test::tcp_pair(io);
    far_tls.emplace(std::move(c), base_client_config(), ServerName{ServerName::Kind::Dns, "relayhost"});
    mid_tls.emplace(std::move(s), *settings);
    auto client_done = far_tls->async_handshake(rt::AS_TUPLE);
    auto server_done = mid_tls->async_handshake(rt::AS_TUPLE);
    auto handshakes = rt::all_of(std::move(client_done), std::move(server_done));
    auto [client_r, server_r] = vtest::run(io, std::move(handshakes));
    EXPECT_FALSE(std::get<0>(client_r));
    EXPECT_FALSE(std::get<0>(server_r));
    auto [a, b] = test::tcp_pair(io);
    mid_tcp.emplace(std::move(a));
    far_tcp.emplace(std::move(b));
  }

  Seen run(const Case& c) { return vtest::run(io, splice_between(*mid_tls, *mid_tcp, *far_tls, *far_tcp, c)); }
};

TEST(Splice, EachCleanEndIsPassedOnAndTheOtherDirectionGoesOn) {
  const Case cases[] = {
      {"close_notify and a FIN", "from the tls side", TlsEnd::CloseNotify, "from the tcp side", TcpEnd::Fin},
      {"close_notify, then the answer", "from the tls side", TlsEnd::CloseNotify, "the tcp side's answer",
       TcpEnd::AnswerAfterTheEnd},
      {"nothing from the tcp side", "", TlsEnd::CloseNotify, "", TcpEnd::Fin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j;
    const auto seen = j.run(c);
    EXPECT_EQ(seen.at_tcp.data, c.tls_text);
    EXPECT_EQ(seen.at_tcp.end, asio::error::eof);
    EXPECT_EQ(seen.at_tls.data, c.tcp_text);
    EXPECT_EQ(seen.at_tls.end, asio::error::eof);  // our close_notify
  }
}

awaitable<void> far_tls_ends(TlsStream& s, TlsEnd end) {
  auto [write_error, n] = co_await asio::async_write(s, asio::buffer(std::string_view("before the end")), rt::AS_TUPLE);
  EXPECT_FALSE(write_error) << write_error.message();
  std::error_code ignored;
  if (end == TlsEnd::CloseNotify) {
    auto [ec] = co_await s.async_shutdown_send(rt::AS_TUPLE);
    EXPECT_FALSE(ec) << ec.message();
  } else if (end == TlsEnd::CutWithoutCloseNotify) {
    s.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } else if (end == TlsEnd::Reset) {
    s.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    s.close();
  }
}

awaitable<DirectionEnd> one_direction(TlsStream& mid_tls, tcp::socket& mid_tcp, TlsStream& far_tls, TlsEnd end) {
  auto copy = detail::copy_bytes(mid_tls, mid_tcp);
  auto far = far_tls_ends(far_tls, end);
  auto [ended, done] = co_await rt::all_of(std::move(copy), std::move(far));
  co_return ended;
}

// A TLS peer that cuts the connection without close_notify has ended its sending, as at the end of a
// stream; a reset is a failure.
TEST(Splice, ACutWithoutCloseNotifyIsAnEndAndAResetAFailure) {
  const struct {
    const char* name;
    TlsEnd end;
    DirectionEnd expected;
  } cases[] = {
      {"close_notify", TlsEnd::CloseNotify, DirectionEnd::Ended},
      {"a cut without close_notify", TlsEnd::CutWithoutCloseNotify, DirectionEnd::Ended},
      {"a reset", TlsEnd::Reset, DirectionEnd::Broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j;
    EXPECT_EQ(vtest::run(j.io, one_direction(*j.mid_tls, *j.mid_tcp, *j.far_tls, c.end)), c.expected);
    if (c.expected == DirectionEnd::Ended) {
      std::string got(14, '\0');
      asio::error_code ec;
      asio::read(*j.far_tcp, asio::buffer(got), ec);
      EXPECT_EQ(got, "before the end") << ec.message();
    }
  }
}

// A broken direction, or the splice's own cancellation, closes both streams: the TLS side learns of it
// without close_notify, so it can tell the end from a cut.
TEST(Splice, AFailureOrACancelClosesBothStreams) {
  const Case cases[] = {
      {"the tcp side resets", "", TlsEnd::KeepsSending, "", TcpEnd::Reset},
      {"the splice is cancelled", "", TlsEnd::KeepsSending, "for the tls side", TcpEnd::KeepsSending, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j;
    const auto seen = j.run(c);
    EXPECT_EQ(seen.at_tls.data, c.tcp_text);
    EXPECT_TRUE(seen.at_tls.end);
    EXPECT_NE(seen.at_tls.end, asio::error::eof);
    if (c.tcp_end == TcpEnd::KeepsSending) {
      EXPECT_EQ(seen.at_tcp.end, asio::error::eof);
    }
  }
}

}  // namespace
}  // namespace tlsid
