#include "nv12_reference.hpp"

#include <algorithm>

#include "media/nv12.hpp"

namespace media::reference {

std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                                       std::uint32_t stride, std::uint32_t tw, std::uint32_t th) {
  if (sw == 0 || sh == 0 || tw == 0 || th == 0) return {};
  std::vector<std::uint32_t> rgb(std::size_t{tw} * th * 3);
  const auto s = [&](std::uint64_t y, std::uint64_t x, int c) -> std::uint32_t { return src[stride * y + 4 * x + c]; };
  const int channel_byte[3] = {2, 1, 0};
  if (sw == tw && sh == th) {
    for (std::uint32_t y = 0; y < th; ++y)
      for (std::uint32_t x = 0; x < tw; ++x)
        for (int c = 0; c < 3; ++c) rgb[(std::size_t{y} * tw + x) * 3 + c] = s(y, x, channel_byte[c]);
  } else {
    const auto xt = bilinear_taps(sw, tw);
    const auto yt = bilinear_taps(sh, th);
    for (std::uint32_t y = 0; y < th; ++y) {
      for (std::uint32_t x = 0; x < tw; ++x) {
        const std::uint32_t wx = xt[x].weight;
        const std::uint32_t wy = yt[y].weight;
        for (int c = 0; c < 3; ++c) {
          const int b = channel_byte[c];
          rgb[(std::size_t{y} * tw + x) * 3 + c] =
              (s(yt[y].first, xt[x].first, b) * (256 - wx) * (256 - wy) +
               s(yt[y].first, xt[x].second, b) * wx * (256 - wy) + s(yt[y].second, xt[x].first, b) * (256 - wx) * wy +
               s(yt[y].second, xt[x].second, b) * wx * wy + 0x8000) >>
              16;
        }
      }
    }
  }
  const std::size_t cw = (tw + 1) / 2;
  const std::size_t ch = (th + 1) / 2;
  std::vector<std::uint8_t> out(std::size_t{tw} * th + 2 * cw * ch, 0);
  for (std::size_t i = 0; i < std::size_t{tw} * th; ++i) {
    const auto* p = &rgb[i * 3];
    out[i] = static_cast<std::uint8_t>(((11966 * p[0] + 40254 * p[1] + 4064 * p[2] + 0x8000) >> 16) + 16);
  }
  for (std::size_t j = 0; j < ch; ++j) {
    for (std::size_t k = 0; k < cw; ++k) {
      int sum[3] = {0, 0, 0};
      for (std::size_t r : {2 * j, std::min<std::size_t>(2 * j + 1, th - 1)})
        for (std::size_t c : {2 * k, std::min<std::size_t>(2 * k + 1, tw - 1)})
          for (int ch3 = 0; ch3 < 3; ++ch3) sum[ch3] += static_cast<int>(rgb[(r * tw + c) * 3 + ch3]);
      const int sr = sum[0], sg = sum[1], sb = sum[2];
      const std::size_t at = std::size_t{tw} * th + j * 2 * cw + 2 * k;
      out[at] = static_cast<std::uint8_t>(128 + ((28785 * sb - 6596 * sr - 22189 * sg + 0x20000) >> 18));
      out[at + 1] = static_cast<std::uint8_t>(128 + ((28785 * sr - 26145 * sg - 2640 * sb + 0x20000) >> 18));
    }
  }
  return out;
}

}  // namespace media::reference
