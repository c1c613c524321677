#pragma once

// Every text the host shows or logs, in one place, so that code and tests compare the same bytes.
// A "{}" is filled with fmt.

#include <string_view>

namespace qx_host::texts {

// ---- The entry: message boxes of the modes without a window.

inline constexpr std::string_view INSTALL_NO_CODE = "등록 코드가 없습니다.";
inline constexpr std::string_view INSTALL_DONE =
    "이 PC를 등록했습니다.\n\n지우려면: 설정 → 앱 → 설치된 앱 → Vantreska 상시 연결";
inline constexpr std::string_view INSTALL_FAILED = "이 PC를 등록하지 못했습니다.";
inline constexpr std::string_view UNINSTALL_DONE = "Vantreska 상시 연결을 지웠습니다.";
inline constexpr std::string_view UNINSTALL_FAILED = "지우지 못했습니다.";
inline constexpr std::string_view UNINSTALL_QUESTION =
    "Vantreska 상시 연결을 지웁니다. 담당자는 더 이상 이 PC에 바로 연결할 수 없습니다.\n\n지울까요?";
// After the second line feed: exactly 15 spaces.
inline constexpr std::string_view SETUP_QUESTION =
    "이 PC를 등록합니다.\n\n등록하면 담당자가 묻지 않고 언제든 이 PC에 연결해 화면과 파일, 프로그램을 다룰 수 "
    "있습니다.\n               보는 동안에는 화면에 표시가 뜨고, [설치된 앱]에서 언제든 지울 수 "
    "있습니다.\n\n등록할까요?";
inline constexpr std::string_view WINDOW_SHELL_FAILED =
    "이 PC에서는 창을 열지 못했습니다. 담당자에게 알려 주세요.\n\n{}";
inline constexpr std::string_view MESSAGE_BOX_FAILED = "{}\n\n{}";
// ---- The customer window.

inline constexpr std::string_view APP_NAME = "Vantreska";
inline constexpr std::string_view START_ERROR_HEADING = "프로그램을 시작하지 못했습니다";

// Status screen.
inline constexpr std::string_view CONNECTING_HEADING = "연결하는 중입니다";
inline constexpr std::string_view CONNECTING_DETAIL = "잠시만 기다려 주세요.";
inline constexpr std::string_view DISCONNECTED_HEADING = "연결되어 있지 않습니다";
inline constexpr std::string_view DISCONNECTED_DETAIL = "저절로 다시 연결합니다.";
inline constexpr std::string_view WAITING_CALL_OUT = "이 번호를 담당자에게 불러 주세요.";
inline constexpr std::string_view WAITING_CALL_OUT_LABEL = "이 번호를 {} 담당자에게 불러 주세요.";
inline constexpr std::string_view WAITING_CLOSE_ENDS = "창을 닫으면 원격 지원이 끝납니다.";
// Log line for a support number that is not nine digits; the placeholder is the number as sent.
inline constexpr std::string_view BAD_SUPPORT_NUMBER_LOG = "지원 번호가 아홉 자리 숫자가 아니어서 보이지 않음: {}";

// Prompt screen: heading, explanation lines and accept text per request kind.
inline constexpr std::string_view CONNECT_HEADING = "{} 님이 연결하려고 합니다";
inline constexpr std::string_view CONNECT_LINE_1 = "허용하면 이 PC의 화면과 소리, 파일, 프로그램을 다룰 수 있습니다.";
inline constexpr std::string_view CONNECT_LINE_2 = "모르는 사람이면 거절하세요.";
inline constexpr std::string_view CONNECT_ACCEPT = "허용";
inline constexpr std::string_view CALL_HEADING = "{} 님이 전화를 걸었습니다";
inline constexpr std::string_view CALL_LINE_1 = "받으면 이 PC의 마이크로 이야기할 수 있습니다.";
inline constexpr std::string_view CALL_ACCEPT = "받기";
inline constexpr std::string_view ELEVATE_HEADING = "{} 님이 관리자 권한을 요청했습니다";
inline constexpr std::string_view ELEVATE_LINE_1 = "다음에 뜨는 윈도우 확인 창에서 [예]를 누르면 다시 켜집니다.";
inline constexpr std::string_view ELEVATE_LINE_2 = "그 뒤 연결을 한 번 더 허용해 주세요.";
inline constexpr std::string_view ELEVATE_ACCEPT = "계속";
inline constexpr std::string_view REGISTER_HEADING = "{} 님이 이 PC를 등록하려고 합니다";
inline constexpr std::string_view REGISTER_LINE_1 = "등록하면 앞으로는 묻지 않고 언제든 이 PC에 연결할 수 있습니다.";
inline constexpr std::string_view REGISTER_LINE_2 = "그만두려면 [설치된 앱]에서 'Vantreska 상시 연결'을 지우세요.";
inline constexpr std::string_view REGISTER_ACCEPT = "등록";
inline constexpr std::string_view REFUSE = "거절";

// Session screen.
inline constexpr std::string_view SESSION_HEADING = "{} 원격 지원 중입니다";
inline constexpr std::string_view SESSION_ONE_PEER = "{} 님이";
inline constexpr std::string_view SESSION_MORE_PEERS = "{} 님 외 {}명이";
inline constexpr std::string_view VOICE_CALL_LINE = "통화 중입니다. 마이크가 켜져 있습니다.";
inline constexpr std::string_view VOICE_NONE_LINE = "이 PC의 화면을 보고 다룰 수 있습니다.";
inline constexpr std::string_view VOICE_LISTEN_LINE = "이 PC에서 나는 소리도 함께 듣고 있습니다.";
inline constexpr std::string_view DISCONNECT = "끊기";
inline constexpr std::string_view END_CALL = "통화 끝내기";
inline constexpr std::string_view MUTE_SOUND = "소리 끄기";

// Chat.
inline constexpr std::string_view CHAT_EMPTY = "담당자에게 할 말을 아래에 쓰세요.";
inline constexpr std::string_view CHAT_SELF = "나";
inline constexpr std::string_view CHAT_HINT = "메시지를 쓰고 Enter";

// Configuration file and device record.
inline constexpr std::string_view CONFIG_MISSING = "접속할 곳이 정해져 있지 않습니다(vantreska.toml 없음).";
inline constexpr std::string_view CONFIG_UNREADABLE = "vantreska.toml을 읽지 못했습니다: {}";
inline constexpr std::string_view CONFIG_INVALID = "vantreska.toml이 잘못되었습니다: {}";
inline constexpr std::string_view CONFIG_BAD_FINGERPRINT = "vantreska.toml의 fingerprint가 잘못되었습니다.";
inline constexpr std::string_view DEVICE_BAD_SECRET = "device.toml 의 secret 이 잘못됨";
// "{path}: {cause}" for a device record that cannot be read or parsed.
inline constexpr std::string_view DEVICE_FILE_ERROR = "{}: {}";

// Wake-on-LAN.
inline constexpr std::string_view WAKE_ON_LAN_FAILED = "켜는 신호를 보내지 못함: {}";

// Text is not valid UTF-8 (the reason given when a file's bytes cannot be read as text).
inline constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// ---- The relay connection, registration and the reconnect loop.

// Opening a relay connection.
inline constexpr std::string_view RELAY_UNREACHABLE = "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요.";
inline constexpr std::string_view RELAY_TLS_FAILED = "서버와 보안 연결을 맺지 못했습니다.";
inline constexpr std::string_view RELAY_CONNECT_TIMED_OUT = "서버가 응답하지 않습니다. 인터넷 연결을 확인해 주세요.";
inline constexpr std::string_view RELAY_PIN_FAILED =
    "서버를 확인하지 못해 연결하지 않았습니다. 담당자에게 알려 주세요.";

// A connection that was up.
inline constexpr std::string_view RELAY_LOST = "서버와의 연결이 끊겼습니다.";
inline constexpr std::string_view RELAY_OUTDATED =
    "이 프로그램이 오래되었습니다. 담당자에게 새 프로그램을 받아 주세요.";
inline constexpr std::string_view RELAY_BUSY = "지금 기다리는 PC가 너무 많습니다. 잠시 뒤 다시 연결합니다.";
inline constexpr std::string_view RELAY_REVOKED = "이 PC의 등록이 지워졌습니다.";

// Registration. NO_REPLY is not RELAY_CONNECT_TIMED_OUT: the relay was reached and said nothing useful.
inline constexpr std::string_view REGISTER_NO_REPLY = "서버가 응답하지 않습니다.";
inline constexpr std::string_view REGISTER_CODE_REFUSED =
    "등록 코드가 지났거나 이미 쓴 것입니다. 담당자에게 새 주소를 받아 주세요.";

// Log line of the reconnect loop; the placeholder is the status text.
inline constexpr std::string_view RELAY_DISCONNECTED_LOG = "서버와 떨어짐: {}";

// ---- Relay requests, consent and chat.

// Shown, and used as the account name, for a viewer name that breaks the account-name rule.
inline constexpr std::string_view PEER_NAME_FALLBACK = "담당자";
inline constexpr std::string_view CALL_ASKED = "상대방에게 전화를 걸었습니다.";
inline constexpr std::string_view ALREADY_ASKING = "같은 것을 이미 묻고 있습니다. 상대방이 답하기를 기다리세요.";
inline constexpr std::string_view NO_SOUND_WHEN_REGISTERED =
    "등록된 PC에서는 소리를 쓸 수 없습니다. 상대방에게 접속 코드로 연결해 달라고 하세요.";
inline constexpr std::string_view ALREADY_ELEVATED = "이미 관리자 권한입니다.";
inline constexpr std::string_view REFUSED = "상대방이 거절했습니다.";
inline constexpr std::string_view REGISTERING = "상대방이 이 PC를 등록하는 중입니다.";
inline constexpr std::string_view REGISTERED = "이 PC를 등록했습니다. 이제 PC 목록에서 연결할 수 있습니다.";
inline constexpr std::string_view REGISTER_FAILED = "이 PC를 등록하지 못했습니다.";
inline constexpr std::string_view REGISTER_DECLINED = "상대방이 등록을 허락하지 않았습니다.";
// Appended to the viewer's name in the title of a console message box.
inline constexpr std::string_view CONSOLE_TITLE_SUFFIX = " (원격 지원)";
inline constexpr std::string_view OWN_PATH_UNKNOWN = "제 자리를 알 수 없음: {}";

// ---- The agent bridge.

inline constexpr std::string_view BRIDGE_FAILED = "화면을 열지 못함: {}";
// The Bridge message could not be written; not RELAY_LOST, which is about the control connection.
inline constexpr std::string_view BRIDGE_RELAY_LOST = "서버와의 연결이 끊김";

// ---- Elevated restart and resume.

inline constexpr std::string_view ELEVATION_STARTED =
    "상대방이 허락했습니다. 관리자 권한으로 다시 켜지면 저절로 다시 연결합니다.";
inline constexpr std::string_view ELEVATION_DECLINED = "상대방이 관리자 권한을 허락하지 않았습니다.";
inline constexpr std::string_view ELEVATION_NOT_CONFIRMED = "관리자 확인을 받지 못했습니다.";
inline constexpr std::string_view RUN_ONCE_FAILED = "다시 켠 뒤 시작하게 하지 못함: {}";
// On standard error, when a program elevated through pkexec was handed a desktop that is not its caller's.
inline constexpr std::string_view CALLER_DESKTOP_REFUSED = "요청한 사용자의 화면을 받지 않았습니다: {}";

// ---- Voice calls and their audio.
inline constexpr std::string_view VOICE_SEND_FAILED = "소리를 보내지 못했습니다.";
inline constexpr std::string_view NO_MICROPHONE = "상대방 PC에서 쓸 수 있는 마이크가 없습니다.";
inline constexpr std::string_view NO_SOUND_OUTPUT = "상대방 PC에서 소리가 나는 장치를 찾지 못했습니다.";
inline constexpr std::string_view CAPTURE_FAILED_LOG = "소리를 듣지 못함: {}";
inline constexpr std::string_view PLAYBACK_FAILED_LOG = "소리를 들려주지 못함: {}";

}  // namespace qx_host::texts
