#include "media/media_error.hpp"

#include <fmt/format.h>

#include "media/texts.hpp"

namespace media {

std::string MediaError::display() const {
  switch (kind) {
    case Kind::NoMediaFoundation: return std::string(texts::NO_MEDIA_FOUNDATION);
    case Kind::NoEncoder: return fmt::format("{}{}", texts::NO_ENCODER, text);
    case Kind::Os:
      if (text.empty()) return fmt::format("0x{:08X}", code);
      return fmt::format("{} (0x{:08X})", text, code);
    case Kind::Invalid: return fmt::format("{}{}", texts::INVALID, text);
  }
  return {};
}

}  // namespace media
