#include "platform/win32_error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace platform {

std::string_view win32_message(Win32Status code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_UNSUPPORTED_TYPE: return "Data of this type is not supported.";
    default: return {};
  }
}

std::string windows_error_text(std::uint32_t hresult, std::string_view message) {
  if (message.empty()) return fmt::format("(0x{:08X})", hresult);
  return fmt::format("{} (0x{:08X})", message, hresult);
}

std::string win32_error_text(Win32Status code) {
  return windows_error_text(hresult_from_win32(code), win32_message(code));
}

Win32Status win32_status_for_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_OUTOFMEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace platform
