#pragma once

// The stand-in viewer: asks the relay for a PC, receives what the PC's side sends, and talks to the PC's
// agent through the bridge. Every call blocks the calling thread for at most the wait it is given; the
// network work runs on a thread of each object's own.
//
//   peers::RelayAccess relay{"127.0.0.1:4433", relay_fingerprint};
//   auto request = peers::ViewerRequest::connect(relay, peers::target::Number{"123456789"}, "Kim");
//   auto ev = request->next_event(5s);                      // ... event::Bridged{bridge}
//   auto agent = peers::AgentSession::open(bridge, "Kim");  // TLS, pin, Hello/Welcome, Auth/AuthOk
//   agent->send_msg(proto::Channel::Command, proto::CommandMsg{proto::command::Run{1, "hostname"}});
//   auto frame = agent->receive(proto::Channel::Command, 5s);

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "peers/viewer_link.hpp"
#include "proto/agent_msg.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/link_msg.hpp"

namespace peers {

using std::chrono::milliseconds;

struct ViewerTimings {
  milliseconds connect{10'000};        // resolve, TCP and TLS, to the relay or to the agent
  milliseconds bridge_accept{30'000};  // how long a republished bridge waits for its one client
};

// Where the relay is and the fingerprint its certificate must have.
struct RelayAccess {
  std::string relay;  // "HOST:PORT"
  std::string fingerprint;
  ViewerTimings timings{};
};

// A bridge to the agent as this library republishes it: the first TCP connection to `endpoint` (on
// 127.0.0.1) carries the raw bytes to and from the agent; TLS over it is the client's.
struct BridgeInfo {
  std::string user;
  std::string password;     // never logged
  std::string fingerprint;  // the agent certificate's, to pin
  asio::ip::tcp::endpoint endpoint;
};

namespace event {
struct Denied {  // the request ended before a bridge; the relay connection ends after it
  DenyReason reason = DenyReason::Refused;
};
struct Notice {
  std::string text;
};
struct Chat {
  std::string text;
};
struct Gone {  // the host ended the session; the relay connection ends after it
};
struct Bridged {
  BridgeInfo bridge;
};
struct VoiceOpened {  // voice frames flow now: send_voice, next_voice
};
struct VoiceEnded {};
struct Closed {  // the last event of every request: the relay connection has ended
};
}  // namespace event

using ViewerEvent = std::variant<event::Denied, event::Notice, event::Chat, event::Gone, event::Bridged,
                                 event::VoiceOpened, event::VoiceEnded, event::Closed>;

// One viewer's request for one PC, from the ask to the end of its session.
class ViewerRequest {
 public:
  // Connects to the relay (pinned) and asks for `target`, showing `name` to the PC. Fails when the relay
  // cannot be reached or its certificate does not match.
  static base::Result<ViewerRequest> connect(const RelayAccess& relay, Target target, std::string name);

  ViewerRequest(ViewerRequest&&) noexcept;
  ViewerRequest& operator=(ViewerRequest&&) noexcept;
  ~ViewerRequest();  // leaves

  // The next event in arrival order; nullopt when none came within `wait`.
  std::optional<ViewerEvent> next_event(milliseconds wait);
  // Skips other events until one of type E; nullopt when none came within `wait` or the request ended.
  template <class E>
  std::optional<E> wait_for(milliseconds wait);

  // Actions, each one message to the relay. They fail only when the relay connection has ended.
  base::Result<void> chat(std::string text);
  base::Result<void> sound(proto::VoiceMode mode);
  base::Result<void> elevate();
  base::Result<void> prepare_restart();
  base::Result<void> register_request(std::string code, std::string second);
  // Ends the request: the relay tells the PC the viewer is gone. Idempotent.
  void leave();

  // Audio once VoiceOpened arrived: one frame per call, PCM s16le mono 24 kHz, at most 4094 bytes (a
  // frame to the host holds one byte list within LINK_MAX_FRAME).
  base::Result<void> send_voice(std::span<const std::uint8_t> audio);
  std::optional<proto::Bytes> next_voice(milliseconds wait);

 private:
  struct Impl;
  explicit ViewerRequest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Text from the PC's side as it may go to a terminal: every control character (base::is_control)
// as \t, \r, \n, \0 or \u{hex}, so that the PC cannot move the cursor, clear the screen or retitle the
// window; invalid UTF-8 as U+FFFD.
std::string terminal_text(std::string_view text);

// Relay-side actions that tests need.
base::Result<std::string> issue_setup_code(const RelayAccess& relay);
// Asks the registered PC `device` to send a wake-up packet for `mac`; false when no such PC is online.
base::Result<bool> wake_on_lan(const RelayAccess& relay, std::string device, proto::MacAddress mac);

struct AgentError {
  enum class Kind {
    Connect,          // no TCP or TLS connection
    Pin,              // the agent certificate does not have the bridge's fingerprint
    Closed,           // the agent ended the connection
    Timeout,          // no answer within the wait
    Protocol,         // an answer that does not belong there
    VersionMismatch,  // `version` holds the agent's
    AuthFailed,       // `auth` holds the reason
  };
  Kind kind = Kind::Connect;
  std::string text;
  std::optional<proto::AuthFailure> auth;
  std::uint16_t version = 0;
};

template <class T>
using AgentResult = base::Result<T, AgentError>;

struct AgentOptions {
  milliseconds connect{10'000};
  milliseconds answer{10'000};  // for Welcome and the log-in answer
  milliseconds ping{15'000};    // our pings once logged in
};

// A viewer's connection to the agent. Pings from the agent are answered at once; every other frame is
// queued on its channel for receive().
class AgentSession {
 public:
  // TLS 1.3 to the bridge's endpoint (any chain, then the pin), Hello with PROTOCOL_VERSION → Welcome,
  // Auth with the bridge's account → AuthOk.
  static AgentResult<AgentSession> open(const BridgeInfo& bridge, std::string_view viewer_name,
                                        AgentOptions options = {});
  // Only TLS and the pin; hello() and login() are then the caller's.
  static AgentResult<AgentSession> connect(const asio::ip::tcp::endpoint& endpoint, std::string_view fingerprint,
                                           AgentOptions options = {});

  AgentSession(AgentSession&&) noexcept;
  AgentSession& operator=(AgentSession&&) noexcept;
  ~AgentSession();  // closes without waiting

  // Sends Hello and returns the agent's name from Welcome.
  AgentResult<std::string> hello(std::string_view viewer_name, std::uint16_t version = proto::PROTOCOL_VERSION);
  // Sends Auth and waits for AuthOk; starts our pings after it.
  AgentResult<void> login(std::string_view user, std::string_view password);

  const std::string& agent_name() const;

  base::Result<void> send(proto::Channel channel, std::span<const std::uint8_t> payload);
  template <class Msg>
  base::Result<void> send_msg(proto::Channel channel, const Msg& msg) {
    const auto payload = proto::encode_payload(msg);
    return send(channel, payload);
  }
  // The next frame payload the agent sent on `channel` (Control: everything but Ping and Pong); nullopt
  // when none came within `wait` or the connection has ended and nothing is left.
  std::optional<proto::Bytes> receive(proto::Channel channel, milliseconds wait);
  template <class Msg>
  std::optional<Msg> receive_msg(proto::Channel channel, milliseconds wait) {
    auto payload = receive(channel, wait);
    if (!payload) return std::nullopt;
    auto msg = proto::decode_payload<Msg>(*payload);
    if (!msg) return std::nullopt;
    return std::move(*msg);
  }
  // Pongs the agent sent to our pings.
  std::uint64_t pongs_received() const;

  // True once the agent has ended its side (or the connection broke) within `wait`.
  bool wait_closed(milliseconds wait);
  // Ends our sending side with close_notify after what is queued; reading goes on.
  void shutdown_send();

 private:
  struct Impl;
  explicit AgentSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

template <class E>
std::optional<E> ViewerRequest::wait_for(milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ev = next_event(left > milliseconds(0) ? left : milliseconds(0));
    if (!ev) return std::nullopt;
    if (auto* hit = std::get_if<E>(&*ev)) return std::move(*hit);
    if (std::holds_alternative<event::Closed>(*ev)) return std::nullopt;
  }
}

}  // namespace peers
