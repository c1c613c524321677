#include "server/disconnect.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"
#include "server/handshake.hpp"

namespace agent {

std::string DisconnectReason::text() const {
  return std::visit(
      base::Overload{
          [](const reason::PeerClosed&) { return std::string("상대가 연결을 끊음"); },
          [](const reason::Io& r) { return fmt::format("입출력 오류: {}", r.error.text); },
          [](const reason::Frame& r) { return fmt::format("프레임 오류: {}", r.error.text()); },
          [](const reason::AuthTimeout&) { return std::string("인증 시간 초과"); },
          [](const reason::Violation& r) { return fmt::format("규칙 위반: {}", r.text); },
          [](const reason::VersionMismatch& r) { return fmt::format("프로토콜 버전 불일치: {}", r.version); },
          [](const reason::AuthFailed&) { return fmt::format("인증 {}회 실패", MAX_AUTH_ATTEMPTS); },
          [](const reason::NoPong&) { return std::string("응답 없음(Ping 에 Pong 이 없음)"); },
          [](const reason::Shutdown&) { return std::string("에이전트 종료"); },
          [](const reason::DisconnectAll&) { return std::string("서버 화면에서 [모두 끊기]"); },
      },
      *this);
}

DisconnectReason disconnect_reason_from_read_error(proto::FrameError error) {
  if (const auto* io = std::get_if<proto::FrameError::Io>(&error.v);
      io && io->error.kind == base::IoKind::UnexpectedEof) {
    return reason::PeerClosed{};
  }
  return reason::Frame{std::move(error)};
}

std::vector<LogLine> closing_lines(const ConnectionOutcome& outcome, std::string_view peer, Duration grace) {
  using base::log::Level;
  const auto shutdown_line = [&] { return LogLine{Level::Info, fmt::format("{}: 에이전트 종료로 연결을 닫음", peer)}; };
  return std::visit(
      base::Overload{
          [](const outcome::EndedAfterAuth&) { return std::vector<LogLine>{}; },
          [&](const outcome::Abandoned&) {
            return std::vector<LogLine>{{Level::Warn, fmt::format("{}: 종료 정리가 {} 안에 끝나지 않아 연결을 버림",
                                                                  peer, base::duration_text(grace))},
                                        shutdown_line()};
          },
          [&](const outcome::EndedBeforeAuth& ended) {
            const auto& r = ended.reason;
            if (r.is<reason::Shutdown>()) return std::vector<LogLine>{shutdown_line()};
            if (r.is<reason::PeerClosed>() || r.is<reason::Io>() || r.is<reason::AuthTimeout>()) {
              return std::vector<LogLine>{{Level::Debug, fmt::format("{}: 인증 전 연결 끝 — {}", peer, r.text())}};
            }
            return std::vector<LogLine>{{Level::Warn, fmt::format("{}: 연결을 닫음 — {}", peer, r.text())}};
          },
      },
      outcome);
}

LogLine session_end_line(const DisconnectReason& r, std::string_view peer, std::string_view user) {
  using base::log::Level;
  const auto who = base::quoted_for_log(user);
  if (r.is<reason::DisconnectAll>()) {
    return {Level::Info, fmt::format("{}: 서버 화면의 [모두 끊기]로 연결을 닫음 — {}", peer, who)};
  }
  if (r.is<reason::PeerClosed>()) return {Level::Info, fmt::format("{}: 연결 끊김 — {}", peer, who)};
  if (r.is<reason::Shutdown>()) return {Level::Info, fmt::format("{}: 에이전트 종료로 연결을 닫음 — {}", peer, who)};
  return {Level::Warn, fmt::format("{}: 연결을 닫음 — {} — {}", peer, who, r.text())};
}

}  // namespace agent
