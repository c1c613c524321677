#pragma once

// The Pretendard faces built into the program, one copy shared by every part that draws text.

#include <cstdint>
#include <span>

namespace fonts {

// The TrueType bytes of each face; empty in a build made before scripts/setup fetched them.
std::span<const std::uint8_t> pretendard_regular();
std::span<const std::uint8_t> pretendard_semibold();

}  // namespace fonts
