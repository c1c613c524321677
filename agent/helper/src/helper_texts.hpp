#pragma once

// Every text of the helper that reaches the agent, a viewer or the PC's screen, with its arguments beside it.

#include <string_view>

namespace helper {

// ---- The process and its loop.
inline constexpr std::string_view PIPE_NAME_INVALID = "도우미 파이프 이름이 잘못됨: {}";  // the name given
inline constexpr std::string_view PIPE_OPEN_FAILED = "파이프에 붙지 못함: {}";            // the system's error
inline constexpr std::string_view PIPE_FORMAT_VIOLATION = "파이프 메시지 형식 위반: {}";  // the frame's fault
inline constexpr std::string_view CAPTURE_ENDED = "캡처 스레드가 끝남";
inline constexpr std::string_view CAPTURE_NOT_STARTED = "캡처 스레드를 만들 수 없음";
inline constexpr std::string_view INPUT_THREAD_FAILED = "입력 스레드를 만들 수 없음: {}";  // the start error
inline constexpr std::string_view INPUT_THREAD_ENDED = "입력 스레드가 일을 시작하기 전에 끝남";
inline constexpr std::string_view RUNTIME_FAILED = "도우미 런타임을 만들 수 없음: {}";  // the system's error

// ---- The loop's answers to the agent.
inline constexpr std::string_view NO_INDICATOR_NO_STREAM = "원격 접속 중 표시가 없어 화면을 보내지 않음";
inline constexpr std::string_view INDICATOR_FAILED = "원격 접속 중 표시 창을 만들지 못함: {}";  // the start error
inline constexpr std::string_view NO_INDICATOR_NO_PRIVACY =
    "원격 접속 중 표시가 없어 화면 가리기 · 입력 잠금을 쓸 수 없습니다";
inline constexpr std::string_view LOCK_REFUSED = "서버의 키보드 · 마우스를 잠그지 못했습니다(관리자 권한이 필요합니다)";

// ---- The X connection every part has of its own.
inline constexpr std::string_view DISPLAY_OPEN_FAILED = "X 디스플레이를 열 수 없음: {}";  // the display's name
inline constexpr std::string_view DISPLAY_LOST = "X 서버와의 연결이 끊김";

// ---- The capture.
inline constexpr std::string_view OPEN_DESKTOP_FAILED = "입력 데스크톱을 열 수 없음: {}";      // cause
inline constexpr std::string_view ATTACH_DESKTOP_FAILED = "입력 데스크톱에 붙을 수 없음: {}";  // cause
inline constexpr std::string_view MEDIA_MISSING_SERVER = "Server-Media-Foundation 기능이 없습니다";
inline constexpr std::string_view MEDIA_START_FAILED = "Media Foundation 시작: {}";  // the media error
inline constexpr std::string_view NO_MONITOR = "모니터 없음";
inline constexpr std::string_view NO_MONITOR_CAUSE = "모니터 없음: {}";  // cause
inline constexpr std::string_view OUTPUT_FAILED = "화면 출력: {}";       // cause
inline constexpr std::string_view DUPLICATE_FAILED = "화면 복제: {}";    // cause
inline constexpr std::string_view MONITOR_SIZE_ZERO = "모니터 크기가 0";
inline constexpr std::string_view CAPTURE_FRAME_FAILED = "화면 캡처: {}";  // cause
inline constexpr std::string_view CAPTURE_FRAME_EMPTY = "캡처 프레임이 비어 있음";
inline constexpr std::string_view ENCODER_FAILED = "인코더: {}";  // the media error
// Causes on X.
inline constexpr std::string_view X_ERROR = "X 오류 {} (요청 {}.{})";  // error code, major and minor request
inline constexpr std::string_view NO_SHM = "MIT-SHM 확장 없음";
inline constexpr std::string_view NO_DAMAGE = "DAMAGE 확장 없음";
inline constexpr std::string_view SCREEN_DEPTH = "{}비트 화면";  // the root's depth

// ---- The clipboard.
inline constexpr std::string_view CLIPBOARD_WINDOW_NAME = "Pelloquarden 클립보드";
inline constexpr std::string_view CLIPBOARD_NOT_STARTED = "클립보드 스레드가 시작하지 못함";
inline constexpr std::string_view CLIPBOARD_NO_XFIXES = "클립보드 변경을 알 수 없음(XFIXES 확장이 없음)";
inline constexpr std::string_view CLIPBOARD_NO_WINDOW = "클립보드 창을 만들 수 없음";

// ---- The privacy screen.
inline constexpr std::string_view PRIVACY_TITLE = "{} 화면 가리기";  // the display name
inline constexpr std::string_view PRIVACY_HEADLINE = "원격 작업 중입니다";
inline constexpr std::string_view PRIVACY_NAMES = "접속: {}";  // the names joined by ", "
inline constexpr std::string_view PRIVACY_NOTICE =
    "원격 작업자가 이 화면을 가렸습니다. 작업이 끝나면 화면이 돌아옵니다.";
inline constexpr std::string_view PRIVACY_LOCK_LINE =
    "\n키보드 · 마우스도 잠겨 있습니다. Ctrl+Alt+Del 을 누르면 잠금이 풀립니다.";
inline constexpr std::string_view PRIVACY_BUTTON = "원격 접속 모두 끊기";
inline constexpr std::string_view PRIVACY_THREAD_ENDED = "화면 가리기 창을 만들기 전에 스레드가 끝남";
// The notice once the screen can no longer be covered; the reason.
inline constexpr std::string_view PRIVACY_GONE = "화면 가리기 창을 다시 만들지 못해 화면이 보입니다: {}";
// The refusal where the capture cannot leave the privacy window out.
inline constexpr std::string_view PRIVACY_UNSUPPORTED =
    "이 X 서버에서는 화면 가리기를 쓸 수 없습니다(Composite 확장이 필요합니다)";

// ---- The indicator.
inline constexpr std::string_view INDICATOR_TITLE = "{} — 원격 접속 중";  // the display name
inline constexpr std::string_view INDICATOR_LABEL = "원격 접속 중 · {}";  // the first names joined by ", "
inline constexpr std::string_view INDICATOR_MORE = " 외 {}명";            // how many names more
inline constexpr std::string_view INDICATOR_BUTTON_TEXT = "모두 끊기";
inline constexpr std::string_view INDICATOR_THREAD_ENDED = "표시 창 스레드가 창을 만들기 전에 끝남";

}  // namespace helper
