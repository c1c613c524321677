#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/io_error.hpp"

namespace base {

// Writes every byte to `fd`, resuming after interrupted and short writes.
[[nodiscard]] Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);
[[nodiscard]] inline Result<void> write_all(int fd, std::string_view text) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace base
