#pragma once

// Ctrl+Alt+Del for viewers. The machine policy SoftwareSASGeneration says whether a service may send it:
// installation switches it on and keeps the state it found in "sas_prev.json" in the data folder (once, so
// that reinstalling never loses it), removal puts that state back. send_sas sends the chord to the console
// display where the policy allows it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/io_error.hpp"
#include "platform/console_user.hpp"
#include "platform/registry.hpp"

namespace agent {

inline constexpr std::string_view SAS_PREV_FILE = "sas_prev.json";
inline constexpr std::string_view SAS_POLICY_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view SAS_POLICY_VALUE = "SoftwareSASGeneration";

inline constexpr std::string_view SAS_NOT_DWORD = "SoftwareSASGeneration 이 DWORD 가 아님";
inline constexpr std::string_view SAS_NOT_SERVICE = "SendSAS: 서비스(root)로 실행 중인 에이전트가 아님";
inline constexpr std::string_view SAS_POLICY_OFF = "SendSAS: SoftwareSASGeneration 정책이 서비스에 허락되어 있지 않음";
inline constexpr std::string_view SAS_NO_CONSOLE = "SendSAS: 콘솔 세션이 없음";
inline constexpr std::string_view SAS_NO_DISPLAY = "SendSAS: X 디스플레이를 열 수 없음: {}";
inline constexpr std::string_view SAS_NO_XTEST = "SendSAS: X 서버에 XTEST 확장이 없음";
inline constexpr std::string_view SAS_NOT_DELIVERED = "SendSAS: 키 입력을 보내지 못함";

// Saves the policy's state unless saved before, then sets it to 1. A failed save leaves the policy alone.
[[nodiscard]] base::Result<void> enable_software_sas(const std::filesystem::path& data_dir,
                                                     platform::Registry& registry = platform::system_registry());
// Puts the saved state back, then deletes the file; without the file there is nothing to do.
[[nodiscard]] base::Result<void> restore_software_sas(const std::filesystem::path& data_dir,
                                                      platform::Registry& registry = platform::system_registry());

// What send_sas looks at before it sends.
struct SasGate {
  bool is_service = false;
  platform::Registry* registry = nullptr;
  std::function<std::optional<platform::ConsoleSession>()> console;
};
// Control_L, Alt_L, Delete pressed, then released in reverse order, through XTest on the console display.
[[nodiscard]] base::Result<void> send_sas_through(const SasGate& gate);
// As the service: root, the machine's policy, the console display.
[[nodiscard]] base::Result<void> send_sas();

}  // namespace agent
