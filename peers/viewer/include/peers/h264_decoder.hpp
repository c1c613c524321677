#pragma once

// H.264 decoding for the stand-in viewer, through libavcodec (the viewer may use it; the product never
// does), and the decoded picture as RGB or a PNG file.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.hpp"

namespace peers {

// One decoded 4:2:0 picture, BT.709 limited range, its planes packed (no row padding).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y;   // width × height
  std::vector<std::uint8_t> cb;  // ⌈width/2⌉ × ⌈height/2⌉
  std::vector<std::uint8_t> cr;

  struct Ycbcr {
    std::uint8_t y = 0, cb = 0, cr = 0;
    bool operator==(const Ycbcr&) const = default;
  };
  Ycbcr at(std::uint32_t x, std::uint32_t row) const;
  // The pixel as 8-bit R, G, B (BT.709, limited range to full range).
  std::array<std::uint8_t, 3> rgb_at(std::uint32_t x, std::uint32_t row) const;
};

// A decoder for one H.264 stream in Annex B; each call takes one access unit as the agent sends it.
class H264Decoder {
 public:
  static base::Result<H264Decoder> create();
  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  // The picture this unit completes, if any; an error when the decoder refused the unit or flagged the
  // picture as damaged.
  base::Result<std::optional<Picture>> decode(std::span<const std::uint8_t> unit);

 private:
  struct Impl;
  explicit H264Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes `picture` as an 8-bit RGB PNG file.
base::Result<void> write_png(const Picture& picture, const std::string& path);

}  // namespace peers
