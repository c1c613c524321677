#pragma once

// BGRA to NV12 (BT.709, limited range) with bilinear scaling, on the processor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/media_error.hpp"

namespace media {

// Where one target coordinate samples the source: `second` gets `weight`/256 of the value, `first` the rest.
struct Tap {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint32_t weight = 0;
  bool operator==(const Tap&) const = default;
};

// Threads that share one conversion by rows: the caller's own thread plus threads − 1 workers that wait
// between conversions. One conversion at a time; the owner's thread is the only one that calls run.
class ConversionPool {
 public:
  explicit ConversionPool(std::uint32_t threads);
  ~ConversionPool();
  ConversionPool(const ConversionPool&) = delete;
  ConversionPool& operator=(const ConversionPool&) = delete;

  std::uint32_t threads() const { return threads_; }
  // Calls part(context, i) once for each i below parts, spread over the threads; returns when all are done.
  void run(std::uint32_t parts, void (*part)(void* context, std::uint32_t index), void* context);

 private:
  struct Shared;
  std::uint32_t threads_;
  std::unique_ptr<Shared> shared_;
};

[[nodiscard]] std::vector<Tap> bilinear_taps(std::uint64_t source, std::uint64_t target);

// Bytes of an NV12 image: w×h luma plus ⌈h/2⌉ rows of 2⌈w/2⌉ interleaved Cb, Cr. 0 for an empty size.
[[nodiscard]] std::size_t nv12_size(std::uint32_t width, std::uint32_t height);

// The NV12 image of the target size; empty when any size is 0, when the stride is below 4×width or when
// `source` holds fewer than stride×(height−1)+4×width bytes. Bytes past 4×width in a row are never read.
[[nodiscard]] std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> source, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t stride,
                                                     std::uint32_t target_width, std::uint32_t target_height);

// The same into `out`, which must hold exactly nv12_size(target) bytes; false (and `out` untouched) where
// bgra_to_nv12 would give an empty result. With a pool, bands of rows are converted side by side.
[[nodiscard]] bool bgra_to_nv12_into(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t stride, std::uint32_t target_width, std::uint32_t target_height,
                                     std::span<std::uint8_t> out, ConversionPool* pool = nullptr);

// The pixel formats frames travel in, numbered as the graphics interfaces of the original platform number them.
enum class PixelFormat : std::uint32_t { Bgra = 87, Nv12 = 103 };

// One picture in memory: rows `stride` bytes apart.
struct FrameView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  PixelFormat format = PixelFormat::Bgra;
  std::span<const std::uint8_t> bytes;
};

// A converter made for one input size and format and one output size and format; its owner makes a new
// one when the input size changes.
class FrameConverter {
 public:
  [[nodiscard]] static MediaResult<FrameConverter> create(std::uint32_t in_width, std::uint32_t in_height,
                                                          PixelFormat in_format, std::uint32_t out_width,
                                                          std::uint32_t out_height, PixelFormat out_format);

  // Whether `input` is of the converter's input size and format and its bytes hold that image.
  [[nodiscard]] MediaResult<void> check_input(const FrameView& input) const;
  // Converts `input` (of the converter's input size and format) into `out`, an NV12 image of the output size.
  [[nodiscard]] MediaResult<void> convert(const FrameView& input, std::uint32_t out_width, std::uint32_t out_height,
                                          PixelFormat out_format, std::span<std::uint8_t> out,
                                          ConversionPool* pool = nullptr) const;

  std::uint32_t in_width() const { return in_width_; }
  std::uint32_t in_height() const { return in_height_; }
  std::uint32_t out_width() const { return out_width_; }
  std::uint32_t out_height() const { return out_height_; }

 private:
  FrameConverter(std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh)
      : in_width_(iw), in_height_(ih), out_width_(ow), out_height_(oh) {}
  std::uint32_t in_width_;
  std::uint32_t in_height_;
  std::uint32_t out_width_;
  std::uint32_t out_height_;
};

// Makes a new converter when there is none or the input size changed (a failed remake keeps the old one),
// then checks `frame` against it; nothing is converted yet.
[[nodiscard]] MediaResult<void> prepare_nv12_converter(std::optional<FrameConverter>& converter, const FrameView& frame,
                                                       std::uint32_t width, std::uint32_t height);
// Converts `frame` into `out` (NV12 of width×height) after prepare_nv12_converter.
[[nodiscard]] MediaResult<void> convert_to_nv12(std::optional<FrameConverter>& converter, const FrameView& frame,
                                                std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> out,
                                                ConversionPool* pool = nullptr);

}  // namespace media
