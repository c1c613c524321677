#pragma once

// The command channel's texts: replies to the viewer and log lines (target LOG_TARGET).

#include <string_view>

namespace agent::command {

inline constexpr std::string_view LOG_TARGET = "pelloquarden_agent::command";

inline constexpr std::string_view DUPLICATE_ID = "duplicate id";
inline constexpr std::string_view TOO_MANY_COMMANDS = "too many commands";
inline constexpr std::string_view SPAWN_FAILED = "spawn failed: {}";
inline constexpr std::string_view CHILD_HAS_NO_PID = "child has no pid";
inline constexpr std::string_view NO_CONSOLE_SESSION = "콘솔 세션이 없음(세션 전환 중일 수 있음)";

inline constexpr std::string_view AS_CONSOLE_USER = "(로그인 사용자 권한)";
inline constexpr std::string_view LOG_STARTED = "명령 {} 시작{} — {}";
inline constexpr std::string_view LOG_START_FAILED = "명령 {} 실행 실패: {} — {}";
inline constexpr std::string_view LOG_CANCEL_ASKED = "명령 {} 취소 요청 — {}";
inline constexpr std::string_view LOG_CANCELLED = "명령 {} 취소 종료 — {}";
inline constexpr std::string_view LOG_ENDED = "명령 {} 종료(code {}) — {}";
inline constexpr std::string_view LOG_LEFT_RUNNING = "명령 {}: 스크립트가 띄운 프로세스 {}개는 계속 돈다";

}  // namespace agent::command
