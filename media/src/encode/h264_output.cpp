#include "media/h264_output.hpp"

#include <algorithm>

#include "media/texts.hpp"

namespace media {
namespace {

constexpr std::uint8_t START_CODE[4] = {0, 0, 0, 1};

Framing decide_framing(std::span<const std::uint8_t> b) {
  if (b.size() < 3) return Framing::LengthPrefixed;
  if (b[0] == 0 && b[1] == 0 && b[2] == 1) return Framing::AnnexB;
  if (b.size() == 3) return Framing::LengthPrefixed;
  return (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) ? Framing::AnnexB : Framing::LengthPrefixed;
}

MediaResult<std::vector<std::uint8_t>> rewrite_length_prefixed(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out;
  out.reserve(b.size() + 16);
  std::size_t pos = 0;
  while (b.size() - pos >= 4) {
    const std::uint64_t n = (std::uint64_t{b[pos]} << 24) | (std::uint64_t{b[pos + 1]} << 16) |
                            (std::uint64_t{b[pos + 2]} << 8) | b[pos + 3];
    pos += 4;
    if (n > b.size() - pos) return media_fail(MediaError::invalid(texts::NOT_LENGTH_PREFIXED));
    out.insert(out.end(), START_CODE, START_CODE + 4);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
               b.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  if (pos != b.size()) return media_fail(MediaError::invalid(texts::NOT_LENGTH_PREFIXED));
  return out;
}

}  // namespace

std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> b) {
  std::vector<NalUnit> units;
  bool open = false;
  std::size_t unit_start = 0;
  const auto close = [&](std::size_t end) {
    if (open && end > unit_start) units.push_back({unit_start, end - unit_start});
  };
  std::size_t p = 0;
  while (b.size() >= 3 && p <= b.size() - 3) {
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
      close((p > 0 && b[p - 1] == 0) ? p - 1 : p);
      open = true;
      unit_start = p + 3;
      p += 3;
    } else {
      ++p;
    }
  }
  close(b.size());
  return units;
}

std::vector<std::uint8_t> nal_types(std::span<const std::uint8_t> bytes, const std::vector<NalUnit>& units) {
  std::vector<std::uint8_t> types;
  types.reserve(units.size());
  for (const auto& u : units) types.push_back(bytes[u.start] & 0x1F);
  return types;
}

MediaResult<EncodedFrame> normalize_h264_output(H264OutputState& state, std::span<const std::uint8_t> buffer) {
  if (state.framing == Framing::Unknown) state.framing = decide_framing(buffer);
  std::vector<std::uint8_t> bytes;
  if (state.framing == Framing::LengthPrefixed) {
    auto rewritten = rewrite_length_prefixed(buffer);
    if (!rewritten) return media_fail(rewritten.error());
    bytes = std::move(*rewritten);
  } else {
    bytes.assign(buffer.begin(), buffer.end());
  }
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();

  const auto units = split_nal_units(bytes);
  const auto types = nal_types(bytes, units);
  const bool keyframe = std::ranges::find(types, NAL_IDR) != types.end();
  if (std::ranges::find(types, NAL_SPS) != types.end()) {
    std::vector<std::uint8_t> sets;
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (types[i] != NAL_SPS && types[i] != NAL_PPS) continue;
      sets.insert(sets.end(), START_CODE, START_CODE + 4);
      const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(units[i].start);
      sets.insert(sets.end(), from, from + static_cast<std::ptrdiff_t>(units[i].length));
    }
    state.parameter_sets = std::move(sets);
  } else if (keyframe && !state.parameter_sets.empty()) {
    bytes.insert(bytes.begin(), state.parameter_sets.begin(), state.parameter_sets.end());
  }
  return EncodedFrame{std::move(bytes), keyframe};
}

}  // namespace media
