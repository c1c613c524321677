#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// Fills `out` from the kernel's random source (getrandom). Aborts the process if the kernel cannot
// supply randomness: nothing the program does is safe without it.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a;
  random_bytes(a);
  return a;
}

std::uint64_t random_u64();
bool random_bool();

}  // namespace base
