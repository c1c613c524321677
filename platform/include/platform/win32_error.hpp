#pragma once

// Windows-style status codes for the layers that stand in for Windows interfaces, and their texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Win32Status = std::uint32_t;

inline constexpr Win32Status ERROR_SUCCESS = 0;
inline constexpr Win32Status ERROR_INVALID_FUNCTION = 1;
inline constexpr Win32Status ERROR_FILE_NOT_FOUND = 2;
inline constexpr Win32Status ERROR_ACCESS_DENIED = 5;
inline constexpr Win32Status ERROR_INVALID_DATA = 13;
inline constexpr Win32Status ERROR_OUTOFMEMORY = 14;
inline constexpr Win32Status ERROR_INVALID_PARAMETER = 87;
inline constexpr Win32Status ERROR_MORE_DATA = 234;
inline constexpr Win32Status ERROR_BADDB = 1009;
inline constexpr Win32Status ERROR_UNSUPPORTED_TYPE = 1630;

// 0x80070000 | (code & 0xFFFF).
constexpr std::uint32_t hresult_from_win32(Win32Status code) { return 0x80070000u | (code & 0xFFFFu); }

// A short message for the codes these layers produce; empty for any other code.
std::string_view win32_message(Win32Status code);

// "<message> (0x%08X)", or "(0x%08X)" alone without a message.
std::string windows_error_text(std::uint32_t hresult, std::string_view message);
// The text of a failed status: its message and its HRESULT.
std::string win32_error_text(Win32Status code);

// The status an errno of the file layer stands for.
Win32Status win32_status_for_errno(int err);

}  // namespace platform
