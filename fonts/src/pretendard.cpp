#include "fonts/pretendard.hpp"

#ifdef VANTRESKA_HAVE_FONTS
extern "C" {
extern const std::uint8_t vantreska_pretendard_regular[];
extern const std::uint8_t vantreska_pretendard_regular_end[];
extern const std::uint8_t vantreska_pretendard_semibold[];
extern const std::uint8_t vantreska_pretendard_semibold_end[];
}
#endif

namespace fonts {

#ifdef VANTRESKA_HAVE_FONTS
std::span<const std::uint8_t> pretendard_regular() {
  return {vantreska_pretendard_regular, vantreska_pretendard_regular_end};
}
std::span<const std::uint8_t> pretendard_semibold() {
  return {vantreska_pretendard_semibold, vantreska_pretendard_semibold_end};
}
#else
std::span<const std::uint8_t> pretendard_regular() { return {}; }
std::span<const std::uint8_t> pretendard_semibold() { return {}; }
#endif

}  // namespace fonts
