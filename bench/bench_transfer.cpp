// Uploads and downloads of a 256 MiB file through a logged-in agent connection over loopback TLS, with a
// plain TLS 1.3 copy of the same bytes over loopback as the anchor. Each reports MB/s (10^6 bytes per
// second of wall time) and, for the agent, its ratio to the anchor's MB/s in the same run.

#include <benchmark/benchmark.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agent_harness.hpp"
#include "file/sha256.hpp"
#include "runtime/spawn.hpp"
#include "testing/temp_dir.hpp"
#include "tlsid/identity.hpp"
#include "tlsid/tls_config.hpp"
#include "tlsid/tls_stream.hpp"

namespace {

using namespace agent;
using namespace agent::testing;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
namespace file = proto::file;

constexpr std::size_t FILE_BYTES = 256u << 20;
constexpr std::size_t CHUNK = 0x40000;
constexpr std::size_t WINDOW_CHUNKS = 16;     // the viewer keeps at most 4 MiB unacknowledged
constexpr std::uint64_t ACK_EVERY = 1 << 20;  // the viewer acknowledges downloads per MiB

const std::vector<std::uint8_t>& source_bytes() {
  static const auto bytes = [] {
    std::vector<std::uint8_t> out(FILE_BYTES);
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (auto& b : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    return out;
  }();
  return bytes;
}

const Digest& source_digest() {
  static const Digest digest = [] {
    Sha256 hash;
    hash.update(source_bytes());
    return hash.finish();
  }();
  return digest;
}

// One agent for the whole run, serving files on tmpfs.
struct Bench {
  vtest::TempDir dir{"/dev/shm/bench-transfer"};
  AgentHarness agent;
  Bench() { agent.start(); }
};
Bench& bench() {
  static Bench b;
  return b;
}

double mb_per_s(double bytes, double seconds) { return bytes / 1e6 / seconds; }

// ---- The anchor: the same bytes over a plain TLS 1.3 loopback connection with the agent's settings.

awaitable<void> plain_sink(asio::ip::tcp::acceptor& listener, tlsid::SharedTlsSettings settings) {
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  tlsid::TlsStream stream(std::move(socket), settings);
  co_await stream.async_handshake(asio::use_awaitable);
  std::vector<std::uint8_t> buf(CHUNK);
  for (std::size_t got = 0; got < FILE_BYTES;) {
    got += co_await stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
  }
  std::uint8_t done = 1;
  co_await asio::async_write(stream, asio::buffer(&done, 1), asio::use_awaitable);
}

awaitable<double> plain_copy(asio::ip::tcp::endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  const tlsid::ServerName name{tlsid::ServerName::Kind::Ip, "127.0.0.1"};
  auto stream = co_await tlsid::connect_tls_client(ex, endpoint, tlsid::base_client_config(), name);
  if (!stream) co_return 0.0;
  const auto& bytes = source_bytes();
  const auto started = Clock::now();
  for (std::size_t at = 0; at < FILE_BYTES; at += CHUNK) {
    co_await asio::async_write(*stream, asio::buffer(bytes.data() + at, CHUNK), asio::use_awaitable);
  }
  std::uint8_t done = 0;
  co_await asio::async_read(*stream, asio::buffer(&done, 1), asio::use_awaitable);
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

double plain_tls_once() {
  auto& b = bench();
  auto identity = tlsid::generate_identity("agent");
  auto settings = tlsid::server_config(*identity);
  asio::ip::tcp::acceptor listener(b.agent.runtime().executor(),
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = listener.local_endpoint();
  rt::spawn(b.agent.client_strand(), plain_sink(listener, *settings));
  return b.agent.run([&] { return plain_copy(endpoint); });
}

std::optional<double> anchor_mbps;

// ---- The agent's side: a logged-in viewer that answers Pings while it transfers.

awaitable<std::optional<proto::FileMsg>> next_file(TestClient& client) {
  for (;;) {
    auto frame = co_await client.read();
    if (!frame) co_return std::nullopt;
    if (frame->channel == proto::Channel::Control) {
      auto msg = control_of(*frame);
      if (msg && std::holds_alternative<proto::control::Ping>(*msg)) {
        co_await client.send(pong_msg(std::get<proto::control::Ping>(*msg).value));
      }
      continue;
    }
    if (frame->channel != proto::Channel::File) continue;
    auto msg = proto::decode_file_msg(frame->payload);
    if (!msg) co_return std::nullopt;
    co_return std::move(*msg);
  }
}

awaitable<bool> send_file(TestClient& client, proto::FileMsg msg) {
  const auto payload = proto::encode_file_msg(msg);
  co_return co_await client.send_frame(proto::Channel::File, payload);
}

awaitable<double> upload_once(TestClient& client, std::uint32_t id, std::string path) {
  const auto started = Clock::now();
  proto::FileMsg start = file::UploadStart{id, std::move(path), FILE_BYTES, true};
  co_await send_file(client, std::move(start));
  auto ready = co_await next_file(client);
  if (!ready || !std::holds_alternative<file::UploadReady>(*ready)) co_return 0.0;
  const auto& bytes = source_bytes();
  std::size_t sent = 0, acked = 0;
  while (acked < FILE_BYTES) {
    if (sent < FILE_BYTES && sent - acked < WINDOW_CHUNKS * CHUNK) {
      const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(sent);
      proto::FileMsg chunk = file::Chunk{id, proto::Bytes(first, first + CHUNK)};
      co_await send_file(client, std::move(chunk));
      sent += CHUNK;
      continue;
    }
    auto msg = co_await next_file(client);
    const auto* ack = msg ? std::get_if<file::Ack>(&*msg) : nullptr;
    if (!ack) co_return 0.0;
    acked = ack->received;
  }
  proto::FileMsg end = file::UploadEnd{id, source_digest()};
  co_await send_file(client, std::move(end));
  auto done = co_await next_file(client);
  if (!done || !std::holds_alternative<file::UploadDone>(*done)) co_return 0.0;
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

awaitable<double> download_once(TestClient& client, std::uint32_t id, std::string path) {
  const auto started = Clock::now();
  proto::FileMsg request = file::Download{id, std::move(path)};
  co_await send_file(client, std::move(request));
  std::uint64_t received = 0, last_ack = 0;
  for (;;) {
    auto msg = co_await next_file(client);
    if (!msg) co_return 0.0;
    if (const auto* chunk = std::get_if<file::Chunk>(&*msg)) {
      received += chunk->data.size();
      if (received - last_ack >= ACK_EVERY) {
        last_ack = received;
        proto::FileMsg ack = file::Ack{id, received};
        co_await send_file(client, std::move(ack));
      }
    } else if (const auto* end = std::get_if<file::DownloadEnd>(&*msg)) {
      if (received != FILE_BYTES || end->sha256 != source_digest()) co_return 0.0;
      break;
    } else if (!std::holds_alternative<file::DownloadBegin>(*msg)) {
      co_return 0.0;
    }
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

void report(benchmark::State& state, double seconds) {
  const double mbps = mb_per_s(static_cast<double>(FILE_BYTES) * static_cast<double>(state.iterations()), seconds);
  state.counters["MB/s"] = mbps;
  if (!anchor_mbps) {
    // Run on its own (a filter left the anchor out): measure it once outside the timing.
    anchor_mbps = mb_per_s(FILE_BYTES, plain_tls_once());
  }
  state.counters["vs_plain_tls"] = mbps / *anchor_mbps;
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_BYTES) * state.iterations());
}

void BM_PlainTls(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const double seconds = plain_tls_once();
    if (seconds <= 0) state.SkipWithError("plain TLS copy failed");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double mbps = mb_per_s(static_cast<double>(FILE_BYTES) * static_cast<double>(state.iterations()), total);
  anchor_mbps = mbps;
  state.counters["MB/s"] = mbps;
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_BYTES) * state.iterations());
}

template <class Once>
void agent_transfer(benchmark::State& state, Once once, bool needs_file) {
  auto& b = bench();
  const auto path = (b.dir / "payload.bin").string();
  if (needs_file && !std::filesystem::exists(path)) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(source_bytes().data()), static_cast<std::streamsize>(FILE_BYTES));
  }
  (void)source_digest();
  auto client = b.agent.run([&] { return logged_in_client(b.agent.endpoint()); });
  if (!client) {
    state.SkipWithError("no logged-in connection");
    return;
  }
  double total = 0;
  std::uint32_t id = 0;
  for (auto _ : state) {
    ++id;
    const double seconds = b.agent.run([&] { return once(*client, id, path); });
    if (seconds <= 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  report(state, total);
}

void BM_Upload(benchmark::State& state) { agent_transfer(state, upload_once, false); }
void BM_Download(benchmark::State& state) { agent_transfer(state, download_once, true); }

// The anchor first, so the ratios use this run's figure.
BENCHMARK(BM_PlainTls)->Name("bench_transfer/plain_tls")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Name("bench_transfer/upload")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Name("bench_transfer/download")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
