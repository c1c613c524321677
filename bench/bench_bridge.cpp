// The agent bridge's byte copy: a TLS stream from a stand-in relay copied to a loopback TCP connection,
// against the same TLS stream read directly (one hop fewer), both in the same run.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "agent_bridge.hpp"
#include "ratio_report.hpp"
#include "runtime/as_tuple.hpp"
#include "tlsid/identity.hpp"
#include "tlsid/tls_config.hpp"
#include "tlsid/tls_stream.hpp"

namespace {

using asio::ip::tcp;
constexpr std::size_t PAYLOAD = 32u << 20;  // bytes sent per iteration
constexpr std::size_t WRITE_SIZE = 64u << 10;

struct Tls {
  tlsid::SharedTlsSettings server;
  tlsid::SharedTlsSettings client = tlsid::client_config_with_alpn("vantreska/1");
  Tls() {
    auto identity = tlsid::generate_identity("relay");
    auto settings = identity ? tlsid::server_config(*identity) : tlsid::IdResult<tlsid::SharedTlsSettings>();
    if (!identity || !settings) std::abort();
    server = std::move(*settings);
  }
};

// The relay's end: sends PAYLOAD bytes, ends its sending side, then waits for the other side's end.
asio::awaitable<void> relay_sends(tcp::acceptor& acceptor, tlsid::SharedTlsSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto accepted = co_await tlsid::accept_tls_server(acceptor, ex, settings);
  if (!accepted) std::abort();
  const std::vector<std::uint8_t> chunk(WRITE_SIZE, 0x5A);
  for (std::size_t sent = 0; sent < PAYLOAD; sent += chunk.size()) {
    auto [ec, n] = co_await asio::async_write(*accepted, asio::buffer(chunk), rt::AS_TUPLE);
    if (ec) std::abort();
  }
  // The reads below see the end either way.
  [[maybe_unused]] auto [shut] = co_await accepted->async_shutdown_send(rt::AS_TUPLE);
  std::array<std::uint8_t, 1024> sink;
  for (;;) {
    auto [ec, n] = co_await accepted->async_read_some(asio::buffer(sink), rt::AS_TUPLE);
    if (ec) break;
  }
}

// Reads a stream to its end and counts the bytes.
template <class Stream>
asio::awaitable<std::size_t> read_to_end(Stream& stream) {
  std::vector<std::uint8_t> buffer(WRITE_SIZE);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), rt::AS_TUPLE);
    total += n;
    if (ec) co_return total;
  }
}

asio::awaitable<tlsid::TlsStream> connect_client(tcp::endpoint to, tlsid::SharedTlsSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await tlsid::connect_tls_client(ex, to, settings, tlsid::server_name_for("127.0.0.1:1"));
  if (!stream) std::abort();
  co_return std::move(*stream);
}

asio::awaitable<void> direct(tcp::endpoint relay, tlsid::SharedTlsSettings settings, std::size_t& received) {
  auto stream = co_await connect_client(relay, settings);
  received = co_await read_to_end(stream);
  [[maybe_unused]] auto [shut] = co_await stream.async_shutdown_send(rt::AS_TUPLE);  // counted already
}

// The agent's end (agent_reads) counts what came through.
asio::awaitable<void> bridged(tcp::endpoint relay, tlsid::SharedTlsSettings settings, tcp::acceptor& agent) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await connect_client(relay, settings);
  tcp::socket local(ex);
  auto [ec] = co_await local.async_connect(agent.local_endpoint(), rt::AS_TUPLE);
  if (ec) std::abort();
  local.set_option(tcp::no_delay(true));
  co_await qx_host::copy_both_ways(stream, local);
}

// The agent's end of the loopback connection: reads to the end, then ends its own side.
asio::awaitable<void> agent_reads(tcp::acceptor& agent, std::size_t& received) {
  auto [ec, socket] = co_await agent.async_accept(rt::AS_TUPLE);
  if (ec) std::abort();
  received = co_await read_to_end(socket);
  socket.shutdown(tcp::socket::shutdown_send);
}

void run(benchmark::State& state, bool through_bridge) {
  Tls tls;
  asio::io_context io;
  tcp::acceptor relay(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor agent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (auto _ : state) {
    std::size_t received = 0;
    asio::co_spawn(io, relay_sends(relay, tls.server), asio::detached);
    if (through_bridge) {
      asio::co_spawn(io, agent_reads(agent, received), asio::detached);
      asio::co_spawn(io, bridged(relay.local_endpoint(), tls.client, agent), asio::detached);
    } else {
      asio::co_spawn(io, direct(relay.local_endpoint(), tls.client, received), asio::detached);
    }
    io.restart();
    io.run();
    if (received != PAYLOAD) {
      state.SkipWithError("short copy");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAYLOAD));
}

}  // namespace

int main(int argc, char** argv) {
  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("tls_copy_32mib/vantreska", run, true)->Unit(ms);
  benchmark::RegisterBenchmark("tls_copy_32mib/direct_tls", run, false)->Unit(ms);
  return bench::run_with_ratios(argc, argv);
}
