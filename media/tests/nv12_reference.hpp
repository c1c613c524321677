#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace media::reference {

// A direct reading of the conversion rules, kept slow and plain: the fast paths are compared with it.
std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                                       std::uint32_t stride, std::uint32_t tw, std::uint32_t th);

}  // namespace media::reference
