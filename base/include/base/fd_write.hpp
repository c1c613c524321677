#pragma once

#include <cstdint>
#include <span>

#include "base/io_error.hpp"

namespace base {

// Writes every byte to `fd`, resuming after interrupted and short writes.
[[nodiscard]] Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace base
