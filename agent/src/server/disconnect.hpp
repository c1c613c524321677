#pragma once

// Why a connection ended, and the lines its end leaves in the log.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/options.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "proto/frame.hpp"

namespace agent {

namespace reason {
struct PeerClosed {
  bool operator==(const PeerClosed&) const = default;
};
struct Io {
  base::IoError error;
  bool operator==(const Io&) const = default;
};
struct Frame {
  proto::FrameError error;
  bool operator==(const Frame& other) const { return error.text() == other.error.text(); }
};
struct AuthTimeout {
  bool operator==(const AuthTimeout&) const = default;
};
// The peer broke a rule; the text is one of the fixed texts of the handshake or the session.
struct Violation {
  std::string_view text;
  bool operator==(const Violation&) const = default;
};
struct VersionMismatch {
  std::uint16_t version = 0;  // the peer's
  bool operator==(const VersionMismatch&) const = default;
};
struct AuthFailed {
  bool operator==(const AuthFailed&) const = default;
};
struct NoPong {
  bool operator==(const NoPong&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct DisconnectAll {
  bool operator==(const DisconnectAll&) const = default;
};
}  // namespace reason

struct DisconnectReason : std::variant<reason::PeerClosed, reason::Io, reason::Frame, reason::AuthTimeout,
                                       reason::Violation, reason::VersionMismatch, reason::AuthFailed, reason::NoPong,
                                       reason::Shutdown, reason::DisconnectAll> {
  using variant::variant;

  // The display text, e.g. "상대가 연결을 끊음" or "프레임 오류: frame too large: 65538".
  [[nodiscard]] std::string text() const;

  template <class R>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<R>(*this);
  }
};

// An end of stream while reading a frame is the peer closing; every other failure stays a frame error.
[[nodiscard]] DisconnectReason disconnect_reason_from_read_error(proto::FrameError error);

// What became of one connection.
namespace outcome {
struct Abandoned {};  // the shutdown grace ran out first
struct EndedBeforeAuth {
  DisconnectReason reason;
};
struct EndedAfterAuth {};  // the session's end is logged already
}  // namespace outcome
using ConnectionOutcome = std::variant<outcome::Abandoned, outcome::EndedBeforeAuth, outcome::EndedAfterAuth>;

struct LogLine {
  base::log::Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// The lines the connection task writes when the connection has ended, in order.
[[nodiscard]] std::vector<LogLine> closing_lines(const ConnectionOutcome& outcome, std::string_view peer,
                                                 Duration grace);

// The line for the end of an authenticated session; `user` is the raw name, quoted here.
[[nodiscard]] LogLine session_end_line(const DisconnectReason& reason, std::string_view peer, std::string_view user);

}  // namespace agent
