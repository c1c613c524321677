#pragma once

// The agent server's settings: the server fixes the defaults, tests shorten the durations.

#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace agent {

using Duration = base::MonoClock::duration;

inline constexpr Duration AUTH_TIMEOUT = std::chrono::seconds(30);
inline constexpr Duration PING_INTERVAL = std::chrono::seconds(15);
inline constexpr Duration PONG_TIMEOUT = std::chrono::seconds(30);
inline constexpr Duration SHUTDOWN_GRACE = std::chrono::seconds(12);
inline constexpr Duration ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(100);

struct AgentOptions {
  std::string name;                      // sent to viewers in Welcome
  Duration auth_timeout = AUTH_TIMEOUT;  // from accept to the end of authentication
  Duration ping_interval = PING_INTERVAL;
  Duration pong_timeout = PONG_TIMEOUT;  // counted from the oldest unanswered Ping
  Duration shutdown_grace = SHUTDOWN_GRACE;
  Duration accept_error_pause = ACCEPT_ERROR_PAUSE;
  std::optional<asio::ip::address_v4> allow_from;  // when set, only this peer is served
};

}  // namespace agent
