#include "peers/h264_decoder.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace peers {

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void copy_plane(const std::uint8_t* from, int stride, std::uint32_t width, std::uint32_t rows,
                std::vector<std::uint8_t>& to) {
  to.resize(std::size_t(width) * rows);
  for (std::uint32_t r = 0; r < rows; ++r) std::memcpy(to.data() + std::size_t(r) * width, from + r * stride, width);
}

}  // namespace

Picture::Ycbcr Picture::at(std::uint32_t x, std::uint32_t row) const {
  const std::uint32_t chroma_width = (width + 1) / 2;
  const std::size_t c = std::size_t(row / 2) * chroma_width + x / 2;
  return Ycbcr{y[std::size_t(row) * width + x], cb[c], cr[c]};
}

std::array<std::uint8_t, 3> Picture::rgb_at(std::uint32_t x, std::uint32_t row) const {
  const auto p = at(x, row);
  const double l = 255.0 / 219.0 * (p.y - 16);
  const double b = 255.0 / 224.0 * (p.cb - 128);
  const double r = 255.0 / 224.0 * (p.cr - 128);
  // BT.709: Kr 0.2126, Kb 0.0722.
  return {clamp_byte(l + 1.5748 * r), clamp_byte(l - 0.1873 * b - 0.4681 * r), clamp_byte(l + 1.8556 * b)};
}

struct H264Decoder::Impl {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

base::Result<H264Decoder> H264Decoder::create() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return base::io_fail(base::IoKind::Unsupported, "libavcodec has no H.264 decoder");
  auto impl = std::make_unique<Impl>();
  impl->context = avcodec_alloc_context3(codec);
  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->context || !impl->packet || !impl->frame) return base::io_fail(base::IoKind::OutOfMemory, "libavcodec");
  // Each unit must come out as soon as it went in: no frame threads holding pictures back.
  impl->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  impl->context->thread_count = 1;
  if (const int opened = avcodec_open2(impl->context, codec, nullptr); opened < 0) {
    return base::io_fail(base::IoKind::Other, "H.264 decoder: " + av_text(opened));
  }
  return H264Decoder(std::move(impl));
}

base::Result<std::optional<Picture>> H264Decoder::decode(std::span<const std::uint8_t> unit) {
  auto& d = *impl_;
  // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end, so the unit is copied.
  if (const int made = av_new_packet(d.packet, static_cast<int>(unit.size())); made < 0) {
    return base::io_fail(base::IoKind::OutOfMemory, "H.264 packet: " + av_text(made));
  }
  std::memcpy(d.packet->data, unit.data(), unit.size());
  const int sent = avcodec_send_packet(d.context, d.packet);
  av_packet_unref(d.packet);
  if (sent < 0) return base::io_fail(base::IoKind::InvalidData, "H.264 decode: " + av_text(sent));

  std::optional<Picture> picture;
  for (;;) {
    const int got = avcodec_receive_frame(d.context, d.frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) return base::io_fail(base::IoKind::InvalidData, "H.264 decode: " + av_text(got));
    const AVFrame& f = *d.frame;
    const bool damaged = f.decode_error_flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT) != 0;
    const bool planar420 = f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P;
    if (damaged || !planar420) {
      av_frame_unref(d.frame);
      return base::io_fail(base::IoKind::InvalidData,
                           damaged ? "H.264 decode: damaged picture" : "H.264 decode: not a 4:2:0 picture");
    }
    Picture p;
    p.width = static_cast<std::uint32_t>(f.width);
    p.height = static_cast<std::uint32_t>(f.height);
    copy_plane(f.data[0], f.linesize[0], p.width, p.height, p.y);
    copy_plane(f.data[1], f.linesize[1], (p.width + 1) / 2, (p.height + 1) / 2, p.cb);
    copy_plane(f.data[2], f.linesize[2], (p.width + 1) / 2, (p.height + 1) / 2, p.cr);
    av_frame_unref(d.frame);
    picture = std::move(p);
  }
  return picture;
}

base::Result<void> write_png(const Picture& picture, const std::string& path) {
  std::vector<std::uint8_t> rgb(std::size_t(picture.width) * picture.height * 3);
  for (std::uint32_t row = 0; row < picture.height; ++row) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const auto px = picture.rgb_at(x, row);
      std::memcpy(rgb.data() + (std::size_t(row) * picture.width + x) * 3, px.data(), 3);
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) {
    std::string text = path + ": " + image.message;
    png_image_free(&image);
    return base::io_fail(base::IoKind::Other, std::move(text));
  }
  return {};
}

}  // namespace peers
