#pragma once

// Every text the host shows or logs, in one place, so that code and tests compare the same bytes.
// A "{}" is filled with fmt.

#include <string_view>

namespace qx_host::texts {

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

}  // namespace qx_host::texts
