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

}  // namespace qx_host::texts
