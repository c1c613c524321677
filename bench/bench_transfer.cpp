// Uploads and downloads of a 256 MiB file through a logged-in agent connection over loopback TLS
// ("upload/vantreska", "download/vantreska"), each with a plain TLS 1.3 copy of the same bytes in the same
// direction over loopback, with the agent's TLS settings, as its anchor ("…/plain_tls"). The two take turns,
// five transfers each, and each reports its median transfer as MB/s (10^6 bytes per second of wall time); the
// agent's runs also carry vs_plain_tls, their MB/s over the anchor's in the same run, and the ratio report on
// stderr compares them too.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "file/sha256.hpp"
#include "ratio_report.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/spawn.hpp"
#include "runtime/strand.hpp"
#include "server/tcp_posix.hpp"
#include "testing/temp_dir.hpp"
#include "tlsid/identity.hpp"
#include "tlsid/tls_config.hpp"
#include "tlsid/tls_stream.hpp"
#include "turns.hpp"

namespace {

using namespace agent;
using namespace agent::testing;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
namespace file = proto::file;

constexpr std::size_t FILE_BYTES = 256u << 20;
constexpr std::size_t CHUNK = 0x40000;
constexpr std::size_t WINDOW_CHUNKS = 20;     // as many unacknowledged chunks as the agent holds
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

// Which way the bytes go: from the viewer's side (upload) or to it (download).
enum class Direction { ToServer, ToClient };

awaitable<void> send_all(tlsid::TlsStream& stream) {
  const auto& bytes = source_bytes();
  for (std::size_t at = 0; at < FILE_BYTES; at += CHUNK) {
    co_await asio::async_write(stream, asio::buffer(bytes.data() + at, CHUNK), asio::use_awaitable);
  }
}

awaitable<void> receive_all(tlsid::TlsStream& stream) {
  std::vector<std::uint8_t> buf(CHUNK);
  for (std::size_t got = 0; got < FILE_BYTES;) {
    got += co_await stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
  }
}

// The server's side: takes or sends the bytes, then one byte that says it is done. Its socket is set up
// as the agent sets up each connection it accepts.
awaitable<void> plain_server(asio::ip::tcp::acceptor& listener, tlsid::SharedTlsSettings settings, Direction way) {
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  agent::detail::set_connection_options(socket);
  tlsid::TlsStream stream(std::move(socket), settings);
  co_await stream.async_handshake(asio::use_awaitable);
  if (way == Direction::ToServer) {
    co_await receive_all(stream);
    std::uint8_t done = 1;
    co_await asio::async_write(stream, asio::buffer(&done, 1), asio::use_awaitable);
  } else {
    std::uint8_t go = 0;
    co_await asio::async_read(stream, asio::buffer(&go, 1), asio::use_awaitable);
    co_await send_all(stream);
  }
}

// Timed from the first byte asked for or sent to the last one known to have arrived.
awaitable<double> plain_client(asio::ip::tcp::endpoint endpoint, Direction way) {
  auto ex = co_await asio::this_coro::executor;
  const tlsid::ServerName name{tlsid::ServerName::Kind::Ip, "127.0.0.1"};
  auto stream = co_await tlsid::connect_tls_client(ex, endpoint, tlsid::base_client_config(), name);
  if (!stream) co_return 0.0;
  // Both viewers send without delay, as the real ones do.
  stream->socket().set_option(asio::ip::tcp::no_delay(true));
  const auto started = Clock::now();
  if (way == Direction::ToServer) {
    co_await send_all(*stream);
    std::uint8_t done = 0;
    co_await asio::async_read(*stream, asio::buffer(&done, 1), asio::use_awaitable);
  } else {
    std::uint8_t go = 1;
    co_await asio::async_write(*stream, asio::buffer(&go, 1), asio::use_awaitable);
    co_await receive_all(*stream);
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

double plain_tls_once(Direction way) {
  auto& b = bench();
  auto identity = tlsid::generate_identity("agent");
  auto settings = tlsid::server_config(*identity);
  asio::ip::tcp::acceptor listener(b.agent.runtime().executor(),
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = listener.local_endpoint();
  // On the kind of strand the agent gives each connection.
  rt::spawn(rt::make_continuing_strand(b.agent.runtime().executor()), plain_server(listener, *settings, way));
  return b.agent.run([&] { return plain_client(endpoint, way); });
}

// ---- The agent's side: a logged-in viewer that answers Pings while it transfers.

// The payload of the next File frame, read into `buf`, which the viewer keeps from frame to frame as a
// viewer writing each chunk on to its file would: TLS decrypts the bytes into it, and nothing else is
// allocated, filled or copied for them.
awaitable<std::optional<std::span<const std::uint8_t>>> next_file_payload(TestClient& client,
                                                                          std::vector<std::uint8_t>& buf) {
  for (;;) {
    std::array<std::uint8_t, proto::FRAME_HEADER> head{};
    auto [ec, n] = co_await asio::async_read(client.stream(), asio::buffer(head), rt::AS_TUPLE);
    if (ec) co_return std::nullopt;
    const std::size_t length =
        std::size_t(head[0]) | std::size_t(head[1]) << 8 | std::size_t(head[2]) << 16 | std::size_t(head[3]) << 24;
    if (length == 0 || length - 1 > proto::MAX_FRAME) co_return std::nullopt;
    if (buf.size() < length - 1) buf.resize(length - 1);
    const std::span<const std::uint8_t> payload(buf.data(), length - 1);
    std::tie(ec, n) =
        co_await asio::async_read(client.stream(), asio::buffer(buf.data(), payload.size()), rt::AS_TUPLE);
    if (ec) co_return std::nullopt;
    const auto channel = static_cast<proto::Channel>(head[4]);
    if (channel == proto::Channel::Control) {
      auto msg = proto::decode_control_msg(payload);
      if (msg && std::holds_alternative<proto::control::Ping>(*msg)) {
        co_await client.send(pong_msg(std::get<proto::control::Ping>(*msg).value));
      }
      continue;
    }
    if (channel == proto::Channel::File) co_return payload;
  }
}

awaitable<std::optional<proto::FileMsg>> next_file(TestClient& client) {
  std::vector<std::uint8_t> buf;
  auto payload = co_await next_file_payload(client, buf);
  if (!payload) co_return std::nullopt;
  auto msg = proto::decode_file_msg(*payload);
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

awaitable<bool> send_file(TestClient& client, proto::FileMsg msg) {
  const auto payload = proto::encode_file_msg(msg);
  co_return co_await client.send_frame(proto::Channel::File, payload);
}

// The frame of a Chunk of CHUNK bytes without its data: the data follows it on the stream straight from
// the file's bytes, as a viewer sends from its read buffer. Made with the codec, so it cannot drift.
std::vector<std::uint8_t> chunk_frame_head(std::uint32_t id) {
  const auto payload_head = proto::file_chunk_head(id, CHUNK);
  const auto length = static_cast<std::uint32_t>(payload_head.size() + CHUNK + 1);
  std::vector<std::uint8_t> head;
  for (int shift = 0; shift < 32; shift += 8) head.push_back(static_cast<std::uint8_t>(length >> shift));
  head.push_back(static_cast<std::uint8_t>(proto::Channel::File));
  head.insert(head.end(), payload_head.begin(), payload_head.end());
  return head;
}

awaitable<bool> send_chunk(TestClient& client, const std::vector<std::uint8_t>& head, const std::uint8_t* data) {
  const std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(data, CHUNK)};
  auto [ec, n] = co_await asio::async_write(client.stream(), frame, rt::AS_TUPLE);
  co_return !ec;
}

awaitable<double> upload_once(TestClient& client, std::uint32_t id, std::string path) {
  const auto started = Clock::now();
  proto::FileMsg start = file::UploadStart{id, std::move(path), FILE_BYTES, true};
  co_await send_file(client, std::move(start));
  auto ready = co_await next_file(client);
  if (!ready || !std::holds_alternative<file::UploadReady>(*ready)) co_return 0.0;
  const auto& bytes = source_bytes();
  const auto head = chunk_frame_head(id);
  std::size_t sent = 0, acked = 0;
  while (acked < FILE_BYTES) {
    if (sent < FILE_BYTES && sent - acked < WINDOW_CHUNKS * CHUNK) {
      const bool written = co_await send_chunk(client, head, bytes.data() + sent);
      if (!written) co_return 0.0;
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
  std::vector<std::uint8_t> buf;
  for (;;) {
    auto payload = co_await next_file_payload(client, buf);
    if (!payload) co_return 0.0;
    // A Chunk is read where it lies; everything else is decoded.
    if (const auto chunk = proto::find_file_chunk(*payload)) {
      if (chunk->id != id) co_return 0.0;
      received += payload->size() - chunk->data_at;
      if (received - last_ack >= ACK_EVERY) {
        last_ack = received;
        proto::FileMsg ack = file::Ack{id, received};
        co_await send_file(client, std::move(ack));
      }
      continue;
    }
    auto msg = proto::decode_file_msg(*payload);
    if (!msg) co_return 0.0;
    if (const auto* end = std::get_if<file::DownloadEnd>(&*msg)) {
      if (received != FILE_BYTES || end->sha256 != source_digest()) co_return 0.0;
      break;
    } else if (!std::holds_alternative<file::DownloadBegin>(*msg)) {
      co_return 0.0;
    }
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

// Transfers of each side, taken in turns.
constexpr int PASSES = 5;

struct Pair {
  std::string error;
  double ours_seconds = 0;
  double anchor_seconds = 0;
};

template <class Once>
Pair measure_pair(Once once, Direction way) {
  Pair pair;
  auto& b = bench();
  const auto path = (b.dir / "payload.bin").string();
  if (way == Direction::ToClient && !std::filesystem::exists(path)) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(source_bytes().data()), static_cast<std::streamsize>(FILE_BYTES));
  }
  (void)source_digest();  // made once, outside the timing
  auto client = b.agent.run([&] { return logged_in_client(b.agent.endpoint()); });
  if (!client) {
    pair.error = "no logged-in connection";
    return pair;
  }
  client->stream().socket().set_option(asio::ip::tcp::no_delay(true));
  std::vector<double> ours_times;
  std::vector<double> anchor_times;
  std::uint32_t id = 0;
  const bool measured = bench::take_turns(
      PASSES,
      [&] {
        ++id;
        // Each upload makes a new file. Replacing the last one would have the agent free its pages after the
        // reply, while the next upload is being timed.
        if (way == Direction::ToServer) std::filesystem::remove(path);
        const double seconds = b.agent.run([&] { return once(*client, id, path); });
        if (seconds <= 0) pair.error = "transfer failed";
        ours_times.push_back(seconds);
        return seconds > 0;
      },
      [&] {
        const double seconds = plain_tls_once(way);
        if (seconds <= 0) pair.error = "plain TLS copy failed";
        anchor_times.push_back(seconds);
        return seconds > 0;
      });
  if (!measured) return pair;
  pair.ours_seconds = bench::median(ours_times);
  pair.anchor_seconds = bench::median(anchor_times);
  return pair;
}

Pair measure_way(Direction way) {
  return way == Direction::ToServer ? measure_pair(upload_once, way) : measure_pair(download_once, way);
}

void report(benchmark::State& state, const Pair& pair, double seconds) {
  if (!bench::report_measured(state, pair.error, seconds)) return;
  state.counters["MB/s"] = mb_per_s(FILE_BYTES, seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_BYTES));
}

void plain_tls(benchmark::State& state, Direction way) {
  const Pair& pair = bench::measured_once<measure_way>(way);
  report(state, pair, pair.anchor_seconds);
}

void agent_transfer(benchmark::State& state, Direction way) {
  const Pair& pair = bench::measured_once<measure_way>(way);
  report(state, pair, pair.ours_seconds);
  if (pair.error.empty()) state.counters["vs_plain_tls"] = pair.anchor_seconds / pair.ours_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, way] : {std::pair{"upload", Direction::ToServer}, {"download", Direction::ToClient}}) {
    for (const auto& [impl, fn] : {std::pair{"/vantreska", &agent_transfer}, {"/plain_tls", &plain_tls}}) {
      benchmark::RegisterBenchmark((std::string(name) + impl).c_str(), fn, way)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return bench::run_with_ratios(argc, argv);
}
