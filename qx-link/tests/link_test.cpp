#include "qx_link/link.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "testing/run.hpp"
#include "testing/scripted_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vtest::run_to_end;
using vtest::ScriptedStream;

base::Result<proto::RelayMsg> read_from(const std::vector<Bytes>& chunks, std::size_t* consumed = nullptr) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  for (const auto& c : chunks) stream.add_chunk(c);
  auto result = run_to_end(io, qx_link::read_relay_msg(stream));
  if (consumed) *consumed = stream.bytes_read();
  return result;
}

TEST(ReadRelayMsg, Failures) {
  Bytes big{0x02, 0x10, 0x00, 0x00, 0x00};
  big.resize(5 + 4097, 0);
  const struct {
    const char* name;
    std::vector<Bytes> input;
    std::string text;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"frame on another channel", {{0x02, 0, 0, 0, 0x01, 0x05}}, "다른 채널"},
      {"frame over the link limit", {big}, "frame too large: 4098"},
      {"unknown channel", {{0x02, 0, 0, 0, 0x03, 0x05}}, "unknown channel: 3"},
      {"stream ends inside the length", {{0x02, 0x00}}, "io error: …"},
      {"zero length", {{0, 0, 0, 0}}, "io error: zero-length frame"},
      {"trailing byte after Ping", {{0x03, 0, 0, 0, 0x00, 0x05, 0x00}}, "The original data was not well encoded"},
      {"unknown variant", {{0x02, 0, 0, 0, 0x00, 0x0E}}, "Deserialization failed: unknown variant index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_from(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::IoKind::InvalidData);
    const std::string_view want = c.text;
    if (want.ends_with("…")) {
      EXPECT_TRUE(r.error().text.starts_with(want.substr(0, want.size() - std::string_view("…").size())))
          << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, want);
    }
  }
}

TEST(ReadRelayMsg, ReadsExactlyOneFrameAndNothingAfterIt) {
  // Ping, then the first bytes of whatever follows on the stream.
  std::size_t consumed = 0;
  const auto r = read_from({{0x02, 0, 0, 0, 0x00, 0x05, 0xAA, 0xBB}}, &consumed);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(std::holds_alternative<proto::relay::Ping>(*r));
  EXPECT_EQ(consumed, 6u);
}

TEST(WriteLinkFrame, PongPingAndDenyFramesAreExact) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  proto::ViewerId viewer;
  viewer.fill(0x11);
  auto write_two = [&]() -> asio::awaitable<bool> {
    const proto::HostMsg pong = proto::host::Pong{};
    const proto::HostMsg deny = proto::host::Deny{viewer};
    const bool a = (co_await qx_link::write_link_frame(stream, pong)).has_value();
    const bool b = (co_await qx_link::write_link_frame(stream, deny)).has_value();
    co_return a&& b;
  };
  ASSERT_TRUE(run_to_end(io, write_two()));
  Bytes want{0x02, 0, 0, 0, 0x00, 0x01, 0x12, 0, 0, 0, 0x00, 0x02};
  want.reserve(want.size() + viewer.size());
  want.insert(want.end(), viewer.begin(), viewer.end());
  EXPECT_EQ(stream.written(), want);

  ScriptedStream relay_side(io.get_executor());
  auto write_ping = [&]() -> asio::awaitable<bool> {
    const proto::RelayMsg ping = proto::relay::Ping{};
    co_return (co_await qx_link::write_relay_frame(relay_side, ping)).has_value();
  };
  ASSERT_TRUE(run_to_end(io, write_ping()));
  EXPECT_EQ(relay_side.written(), (Bytes{0x02, 0, 0, 0, 0x00, 0x05}));
}

TEST(ReadHostMsg, BridgeIsDecodedAndLeavesTheRawBytesAfterIt) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor());
  proto::ViewerId viewer;
  viewer.fill(0xAA);
  const proto::HostMsg bridge = proto::host::Bridge{viewer, "u", "p", "F"};
  const auto payload = proto::encode_link_msg(bridge);
  Bytes bytes{static_cast<std::uint8_t>(payload.size() + 1), 0, 0, 0, 0x00};
  bytes.reserve(bytes.size() + payload.size() + 1);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  bytes.push_back(0x16);  // the first byte of the viewer's TLS handshake
  stream.add_chunk(bytes);
  const auto got = run_to_end(io, qx_link::read_host_msg(stream));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, bridge);
  EXPECT_EQ(stream.bytes_read(), bytes.size() - 1);
}

}  // namespace
