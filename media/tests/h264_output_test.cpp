#include "media/h264_output.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/texts.hpp"

namespace media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes SC = {0, 0, 0, 1};
const Bytes SPS = {0x67, 0x4D, 0x00, 0x1F};
const Bytes PPS = {0x68, 0xEE, 0x3C, 0x80};
const Bytes IDR = {0x65, 0x88, 0x84};
const Bytes P = {0x41, 0x9A, 0x02};

// Steps that share one state within a group; a group starts from a fresh state.
struct Step {
  const char* name;
  int group;
  Bytes input;
  std::optional<Bytes> data;  // none: fails with the framing error
  bool keyframe;
  Bytes sets_after;
};

TEST(H264Output, Table) {
  const Bytes sets = cat({SC, SPS, SC, PPS});
  const Bytes first = cat({SC, SPS, SC, PPS, SC, IDR});
  const std::vector<Step> steps = {
      {"SPS+PPS+IDR", 1, first, first, true, sets},
      {"IDR alone gets the stored sets", 1, cat({SC, IDR}), cat({sets, SC, IDR}), true, sets},
      {"P slice unchanged", 1, cat({SC, P}), cat({SC, P}), false, sets},
      {"PPS without SPS is not stored", 1, cat({SC, Bytes{0x68, 0x11}, SC, P}), cat({SC, Bytes{0x68, 0x11}, SC, P}),
       false, sets},
      {"SPS without IDR refreshes the sets", 1, cat({SC, Bytes{0x67, 1}, SC, Bytes{0x68, 2}}),
       cat({SC, Bytes{0x67, 1}, SC, Bytes{0x68, 2}}), false, cat({SC, Bytes{0x67, 1}, SC, Bytes{0x68, 2}})},
      {"IDR before any sets", 2, cat({SC, IDR}), cat({SC, IDR}), true, {}},
      {"trailing zeros dropped", 2, cat({SC, P, Bytes{0, 0, 0}}), cat({SC, P}), false, {}},
      {"framing decided once", 2, Bytes{0, 0, 0, 2, 0x65, 0x88}, Bytes{0, 0, 0, 2, 0x65, 0x88}, false, {}},
      {"AVCC rewrite",
       3,
       Bytes{0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41},
       Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41},
       true,
       {}},
      {"AVCC with sets", 3, cat({Bytes{0, 0, 0, 4}, SPS, Bytes{0, 0, 0, 4}, PPS}), sets, false, sets},
      {"AVCC overrun", 3, Bytes{0, 0, 0, 5, 0x65, 0x88}, std::nullopt, false, sets},
      {"AVCC two bytes left over", 3, Bytes{0, 0, 0, 1, 0x65, 0, 0}, std::nullopt, false, sets},
      {"AVCC one byte left over", 3, Bytes{0, 0, 0, 1, 0x65, 7}, std::nullopt, false, sets},
      {"AVCC first buffer overrun", 4, Bytes{0, 0, 0, 5, 0x65, 0x88}, std::nullopt, false, {}},
      {"then length-prefixed for good", 4, Bytes{0, 0, 0, 1, 0x65}, Bytes{0, 0, 0, 1, 0x65}, true, {}},
      {"empty unit between start codes", 5, Bytes{0, 0, 1, 0, 0, 1, 0x65}, Bytes{0, 0, 1, 0, 0, 1, 0x65}, true, {}},
      {"no start code", 5, Bytes{0x41, 0x42}, Bytes{0x41, 0x42}, false, {}},
      {"empty buffer", 5, Bytes{}, Bytes{}, false, {}},
      {"only zeros", 5, Bytes{0, 0, 0, 0}, Bytes{}, false, {}},
  };
  H264OutputState state;
  int group = 0;
  for (const auto& s : steps) {
    if (s.group != group) {
      state = {};
      group = s.group;
    }
    const auto r = normalize_h264_output(state, s.input);
    if (!s.data) {
      ASSERT_FALSE(r) << s.name;
      EXPECT_EQ(r.error(), MediaError::invalid(texts::NOT_LENGTH_PREFIXED)) << s.name;
      EXPECT_EQ(r.error().display(), "잘못된 입력: 인코더 출력이 AVCC 길이 접두로 나뉘지 않음");
    } else {
      ASSERT_TRUE(r) << s.name;
      EXPECT_EQ(r->data, *s.data) << s.name;
      EXPECT_EQ(r->keyframe, s.keyframe) << s.name;
    }
    EXPECT_EQ(state.parameter_sets, s.sets_after) << s.name;
  }
}

TEST(H264Output, FramingDecision) {
  const std::vector<std::pair<Bytes, Framing>> table = {
      {{}, Framing::LengthPrefixed},        {{0, 0}, Framing::LengthPrefixed}, {{0, 0, 1}, Framing::AnnexB},
      {{0, 0, 0}, Framing::LengthPrefixed}, {{0, 0, 0, 1}, Framing::AnnexB},   {{0, 0, 0, 2}, Framing::LengthPrefixed},
      {{0, 0, 1, 0x65}, Framing::AnnexB},
  };
  for (const auto& [input, framing] : table) {
    H264OutputState state;
    (void)normalize_h264_output(state, input);
    EXPECT_EQ(state.framing, framing) << input.size();
  }
}

TEST(H264Output, Split) {
  struct Case {
    Bytes in;
    std::vector<NalUnit> units;
    Bytes types;
  };
  const std::vector<Case> table = {
      {{0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65}, {{4, 2}, {9, 2}, {15, 1}}, {7, 8, 5}},
      // Zeros before a 4-byte start code beyond its one leading zero stay with the unit before.
      {{0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x41}, {{3, 2}, {9, 1}}, {1, 1}},
      {{9, 9, 0, 0, 1, 0x65}, {{5, 1}}, {5}},  // bytes before the first start code are no unit
      {{0, 0, 1}, {}, {}},
      {{0, 0}, {}, {}},
      {{0x65, 0x88}, {}, {}},
  };
  for (const auto& c : table) {
    const auto units = split_nal_units(c.in);
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(nal_types(c.in, units), c.types);
  }
}

}  // namespace
}  // namespace media
