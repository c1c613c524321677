#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace media {

// The error of every media operation. `Os` carries a 32-bit code in the HRESULT style the viewers know
// (0x8xxxxxxx) and an optional message; the other kinds carry only their text.
struct MediaError {
  enum class Kind { NoMediaFoundation, NoEncoder, Os, Invalid };

  Kind kind = Kind::NoMediaFoundation;
  std::string text;        // NoEncoder, Invalid: the detail; Os: the message (may be empty)
  std::uint32_t code = 0;  // Os only

  static MediaError no_media_foundation() { return {Kind::NoMediaFoundation, {}, 0}; }
  static MediaError no_encoder(std::string_view detail) { return {Kind::NoEncoder, std::string(detail), 0}; }
  static MediaError os(std::uint32_t code, std::string_view message = {}) {
    return {Kind::Os, std::string(message), code};
  }
  static MediaError invalid(std::string_view detail) { return {Kind::Invalid, std::string(detail), 0}; }

  // The display text: "Media Foundation 없음", "H.264 인코더 없음: …", "message (0x8000FFFF)", "잘못된 입력: …".
  std::string display() const;

  bool operator==(const MediaError&) const = default;
};

template <class T>
using MediaResult = base::Result<T, MediaError>;

inline std::unexpected<MediaError> media_fail(MediaError e) { return std::unexpected(std::move(e)); }

// Codes used where a Linux failure stands in for a Windows one.
inline constexpr std::uint32_t E_FAIL_CODE = 0x80004005;
inline constexpr std::uint32_t TIMEOUT_CODE = 0x800705B4;  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)

}  // namespace media
