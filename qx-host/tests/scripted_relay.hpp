#pragma once

// A relay whose every move the test makes: a TLS 1.3 server on 127.0.0.1 with an identity of its own
// that hands each accepted connection to the test, so that the test reads exactly what the host
// wrote and sends exactly what the host must cope with. Accepted connections can also be a TCP black
// hole, be closed at once, or present another certificate. Runs on a thread of its own; every wait has
// a limit that guards against hangs and is never a timing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "proto/frame.hpp"
#include "proto/link_msg.hpp"
#include "tlsid/identity.hpp"

namespace rt {
class Runtime;
}

namespace qx_host::test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

inline constexpr milliseconds WAIT = 10s;     // for what must happen
inline constexpr milliseconds QUIET = 150ms;  // for what must not

class ScriptedConn {
 public:
  struct Impl;
  explicit ScriptedConn(std::unique_ptr<Impl> impl);
  ~ScriptedConn();

  // A HostMsg as the stand-in relay reads one (Control, at most 4096 bytes, exact decode).
  base::Result<proto::HostMsg> read(milliseconds wait = WAIT);
  base::Result<proto::Frame> read_frame(milliseconds wait = WAIT);
  // Application bytes; an empty result is the end of the stream, TimedOut that nothing came.
  base::Result<std::vector<std::uint8_t>> read_some(milliseconds wait = WAIT);
  // True when the host ended the connection within `wait` (messages before the end are skipped).
  bool ends_within(milliseconds wait = WAIT);
  // True when the next thing from the host within `wait` is the end, with no byte before it.
  bool ends_without_data(milliseconds wait = WAIT);
  bool send(const proto::RelayMsg& msg);
  bool send_frame(proto::Channel channel, std::span<const std::uint8_t> payload);
  void close();

  // The TLS server name the client asked for; empty when it sent none. Empty for raw TCP connections.
  std::string server_name() const;
  std::chrono::steady_clock::time_point accepted_at() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class ScriptedRelay {
 public:
  enum class Mode { Tls, OtherCert, BlackHole, CloseAtOnce };

  ScriptedRelay();
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::string address() const;  // "127.0.0.1:PORT"
  std::uint16_t port() const;
  const std::string& fingerprint() const;

  // The mode of the next accepted connection; without one it is Tls.
  void next(Mode mode);
  // The next accepted connection, whatever its mode (a black hole's reads time out; a closed one
  // reads its end at once). Null when none came within `wait`.
  std::unique_ptr<ScriptedConn> accept(milliseconds wait = WAIT);
  // How many connections were accepted so far.
  std::size_t accepted() const;
  // The ALPN lists that clients offered, one per TLS handshake.
  std::vector<std::vector<std::string>> alpn_offers() const;

 private:
  struct Impl;
  std::shared_ptr<rt::Runtime> runtime_;  // shared with the connections handed out
  std::shared_ptr<Impl> impl_;
};

tlsid::TlsIdentity fresh_identity(std::string_view name = "relay");

}  // namespace qx_host::test
