#pragma once

// The stand-in relay: joins hosts with viewers on one TLS 1.3 port. Hosts speak the relay link
// (ALPN "vantreska/1"), viewers the protocol of peers/viewer_link.hpp (ALPN "vantreska-viewer/1").
// It runs on a thread of its own; every method may be called from any thread.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "proto/link_msg.hpp"
#include "tlsid/identity.hpp"

namespace peers {

using std::chrono::milliseconds;

struct RelayTimings {
  milliseconds ping_interval{30'000};        // Ping on every control connection; no Pong by the next: closed
  milliseconds first_frame{10'000};          // TLS and the first frame of any connection
  milliseconds consent{120'000};             // a connect request nobody answers ends with ViewerGone
  milliseconds reservation{3'600'000};       // a number stays taken after its control connection dropped
  milliseconds attach{30'000};               // for the viewer to claim a bridge or voice stream
  milliseconds late_reply{11'000};           // the delay of Misbehaviour::ReplyLate
  milliseconds setup_code_life{86'400'000};  // a setup code's validity from when it was issued
  milliseconds manage_idle{30'000};          // a relay-side action connection that sends nothing is closed
};

struct RelayOptions {
  std::string listen = "127.0.0.1:0";
  std::optional<tlsid::TlsIdentity> identity;  // a fresh one from generate_identity when empty
  std::string label = "Vantreska";
  std::vector<std::string> setup_codes;  // accepted once each, besides those issued later
  std::size_t max_waiting = 100;         // attended hosts online at once before a new one gets Busy
  std::size_t max_setup_codes = 1000;    // codes held at once; a new one pushes out the oldest
  RelayTimings timings{};
};

// Ways to fail a host on purpose. Each accepted connection takes the next one queued with misbehave(),
// in accept order; without one it is served normally. The first four act before the first frame, the
// others on a control or registration connection and not at all on any other.
enum class Misbehaviour {
  CloseAfterAccept,  // TCP accept, then close
  TcpBlackHole,      // TCP accept, never read or write
  Tls12Only,         // a handshake that offers TLS 1.2 only
  WrongCert,         // present a second identity, not the one fingerprint() names
  ReplyOutdated,     // the reply to Hello is Outdated, then close
  ReplyBusy,         // ... Busy, then close
  ReplyRevoked,      // ... Revoked, then close
  ReplyPing,         // Ping before Assigned; as a registration's reply, Ping alone
  ReplyLate,         // the reply waits `late_reply` first
  Silent,            // read on, send nothing at all
  OversizeFrame,     // a Control frame of LINK_MAX_FRAME + 1 bytes, then silent
  OtherChannel,      // a Ping on channel Command, then silent
  UnknownVariant,    // a RelayMsg index past the last variant, then silent
  StopReading,       // Assigned and pings as usual, but never read from the host again
};

// One Hello that opened a control or registration connection (the latest thousand are kept).
struct HelloSeen {
  base::MonoTime at;
  proto::host::Hello hello;
};

// A host as the relay knows it.
struct HostView {
  std::string number;
  std::optional<std::string> device;  // registered PCs
  std::optional<std::string> invite_code;
  bool online = false;
  std::size_t viewers = 0;
};

class Relay {
 public:
  // Binds, listens and starts serving. Fails on an unusable address or identity.
  static base::Result<std::unique_ptr<Relay>> start(RelayOptions options);
  ~Relay();  // stop()
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  asio::ip::tcp::endpoint endpoint() const;
  std::string address() const;             // "HOST:PORT" of endpoint()
  const std::string& fingerprint() const;  // of the certificate normally presented

  // Relay-side actions.
  std::string issue_setup_code();  // 12 characters of the setup-code alphabet, valid once
  // Forwards WakeOnLan to that registered PC's control connection; false when it is not online.
  bool wake_on_lan(std::string_view device, proto::MacAddress mac);
  // Gives the host holding `number` a new number and tells it with Assigned; nullopt when unknown.
  std::optional<std::string> reassign(std::string_view number);
  void misbehave(Misbehaviour how);

  // What tests look at.
  std::vector<HelloSeen> hellos() const;
  std::vector<HostView> hosts() const;
  // The ALPN lists clients offered, one per handshake that offered any: the latest hundred, each cut to
  // its first sixteen names.
  std::vector<std::vector<std::string>> alpn_offers() const;

  // Closes every connection and ends the thread. Idempotent; nothing else may be called after it.
  void stop();

 private:
  struct Impl;
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A certificate and its key from files, each PEM or DER; the key in any form OpenSSL reads, kept as
// PKCS#8.
tlsid::IdResult<tlsid::TlsIdentity> load_identity(const std::filesystem::path& cert, const std::filesystem::path& key);

// The host configuration for this relay: `server` and `fingerprint` in TOML.
std::string host_config_toml(std::string_view server, std::string_view fingerprint);

}  // namespace peers
