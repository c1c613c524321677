#pragma once

// The screen session's log lines and the notices it sends to viewers.

#include <string_view>

namespace agent::screen {

inline constexpr std::string_view LOG_TARGET = "pelloquarden_agent::screen";

inline constexpr std::string_view CLIPBOARD_OFF_NOTICE = "이 서버는 클립보드 공유를 꺼 두었습니다";
inline constexpr std::string_view PRIVACY_OFF_NOTICE = "이 서버는 화면 가리기 · 입력 잠금을 꺼 두었습니다";
inline constexpr std::string_view SAS_FAILED_NOTICE =
    "Ctrl+Alt+Del을 보내지 못했습니다(서비스로 설치된 에이전트에서만 됩니다)";

// The launch error when this run mode has no way to start a helper.
inline constexpr std::string_view NO_LAUNCHER = "도우미를 띄울 수 없음";

inline constexpr std::string_view ON_TEXT = "켬";
inline constexpr std::string_view OFF_TEXT = "끔";
inline constexpr std::string_view UNKNOWN_SESSION_TEXT = "없음";

// Log formats, with their arguments beside them.
inline constexpr std::string_view LOG_VIEW_START = "화면 보기 시작 — {}";              // quoted name
inline constexpr std::string_view LOG_VIEW_END = "화면 보기 끝 — {}";                  // quoted name
inline constexpr std::string_view LOG_CLIPBOARD_IN = "클립보드 받음 — {}, {} 바이트";  // quoted name, bytes
inline constexpr std::string_view LOG_CLIPBOARD_OUT = "클립보드 보냄 — {} 바이트, 보는 사람 {}명";  // bytes, watchers
inline constexpr std::string_view LOG_DISCONNECT_ALL =
    "서버 화면에서 [모두 끊기] — 연결 {}개를 닫음 ({})";                                   // count, names
inline constexpr std::string_view LOG_PRIVACY_SET = "화면 가리기 {} · 입력 잠금 {} — {}";  // on/off, on/off, name
inline constexpr std::string_view LOG_PRIVACY_REFUSED = "화면 가리기 · 입력 잠금 요청을 거절(현장 설정으로 끔) — {}";
inline constexpr std::string_view LOG_PRIVACY_RELEASED = "보는 사람이 없어 화면 가리기 · 입력 잠금을 풉니다";
inline constexpr std::string_view LOG_PRIVACY_ERROR = "화면 가리기 · 입력 잠금 — {}";     // helper's error
inline constexpr std::string_view LOG_UNAVAILABLE = "도우미 실패 — {}: {}";               // reason name, message
inline constexpr std::string_view LOG_HELPER_START = "도우미 시작 — 세션 {}, 인코더 {}";  // session, encoder
inline constexpr std::string_view LOG_ENCODER_CHANGED = "인코더 바뀜 — {} → {}";          // old, new
inline constexpr std::string_view LOG_SAS_FAILED = "Ctrl+Alt+Del 실패 — {}: {}";          // quoted name, error
inline constexpr std::string_view LOG_SAS_SENT = "Ctrl+Alt+Del 보냄 — {}";                // quoted name
inline constexpr std::string_view LOG_SESSION_CHANGED = "콘솔 세션 변경 {} → {} — 도우미를 다시 띄웁니다";  // old, new

}  // namespace agent::screen
