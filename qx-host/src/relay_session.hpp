#pragma once

// One relay session: connect, greet with Hello, then serve relay messages and the outbox one item at a
// time until something ends it. A session never ends well: it always ends with the text the window
// shows and the delay before the next attempt.

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/link_msg.hpp"
#include "qx_host/config.hpp"
#include "registration.hpp"
#include "relay_connection.hpp"
#include "runtime/queue.hpp"

namespace qx_host {

using Outbox = rt::AsyncQueue<proto::HostMsg>;

enum class RetryDelay { Short, Long };

[[nodiscard]] milliseconds delay_of(RetryDelay delay, const RelayTimings& timings);

// How a session ended.
struct [[nodiscard]] RelaySessionError {
  std::string text;
  milliseconds delay{};
  bool operator==(const RelaySessionError&) const = default;
};

// What the session does with one relay message.
struct HandToHost {  // the host's relay request handling decides
  bool operator==(const HandToHost&) const = default;
};
struct AnswerPong {
  bool operator==(const AnswerPong&) const = default;
};
struct EndSession {
  std::string_view text;
  RetryDelay delay;
  bool operator==(const EndSession&) const = default;
};
using SessionAction = std::variant<HandToHost, AnswerPong, EndSession>;

[[nodiscard]] SessionAction session_end_for(const proto::RelayMsg& msg);

// What a session takes from the host it serves.
struct SessionHost {
  Config config;
  std::function<proto::HostRole()> host_role;
  // Synchronous: answers only by queuing on the outbox or starting tasks, never by writing here.
  std::function<void(proto::RelayMsg)> handle_relay_msg;
  SystemInfoSource system_info;  // blocking; runs on net.pool
};

// The session on the calling coroutine's strand. `outbox` is the loop's receiver, used exclusively
// while the session runs; it must outlive the await. Cancelling the await ends the session at once and
// closes its connection.
[[nodiscard]] asio::awaitable<RelaySessionError> serve_relay_session(SessionHost host, Outbox::Receiver& outbox,
                                                                     RelayNet net);

}  // namespace qx_host
