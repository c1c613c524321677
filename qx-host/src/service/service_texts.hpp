#pragma once

// The names and texts of the always-on service, its installation and removal. A "{}" is filled with fmt.

#include <string_view>

namespace qx_host::texts {

inline constexpr std::string_view SERVICE_NAME = "Vantreska";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Vantreska 상시 연결";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    "등록한 담당자가 이 PC에 원격으로 연결할 수 있게 합니다. 지우려면: 설정 → 앱 → 설치된 앱 → Vantreska 상시 연결";
inline constexpr std::string_view PUBLISHER = "Vantreska";
inline constexpr std::string_view SERVICE_LOG_TARGET = "qx_host::service";

inline constexpr std::string_view OLD_SERVICE_NOT_STOPPING = "먼저 설치된 Vantreska 가 멈추지 않습니다.";
inline constexpr std::string_view COPY_FAILED = "파일을 옮기지 못했습니다: {}";
inline constexpr std::string_view SECURE_DIR_FAILED = "{} 을 마련하지 못했습니다: {}";
inline constexpr std::string_view SERVICE_NOT_RUNNING = "설치했지만 서비스가 켜지지 않았습니다.";
inline constexpr std::string_view SAS_ENABLE_FAILED = "Ctrl+Alt+Del 을 켜지 못함: {}";
inline constexpr std::string_view SERVICE_ERROR = "서비스 오류: {}";
inline constexpr std::string_view ENDED_WITH_ERROR = "오류로 끝남: {}";

}  // namespace qx_host::texts
