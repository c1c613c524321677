// The indicator's label and layout.

#include "indicator_model.hpp"

#include <gtest/gtest.h>

namespace helper {
namespace {

TEST(IndicatorModelTest, Labels) {
  const std::string thirty = "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"홍길동"}, "원격 접속 중 · 홍길동"},
      {{"a", "b", "c", "d"}, "원격 접속 중 · a, b, c, d"},
      {{"a", "b", "c", "d", "e"}, "원격 접속 중 · a, b, c, d 외 1명"},
      {{"a", "b", "c", "d", "e", "f"}, "원격 접속 중 · a, b, c, d 외 2명"},
      {{thirty}, "원격 접속 중 · 가나다라마바사아자차카타파하가나다라마바사아자차…"},
      {{"ab\u202Edc\u2066x\u2069"}, "원격 접속 중 · abdcx"},
  };
  for (const auto& [names, label] : cases) EXPECT_EQ(indicator_label(names), label);
  EXPECT_EQ(shorten_name(std::string(24, 'x')), std::string(24, 'x')) << "exactly 24 stays whole";
}

TEST(IndicatorModelTest, LayoutFromTheDpi) {
  struct Case {
    int dpi;
    int p, h, r, t;
    double font;
  };
  for (const auto& c :
       {Case{96, 10, 40, 90, 4, 13.0}, Case{144, 15, 60, 135, 6, 19.5}, Case{72, 10, 40, 90, 4, 13.0}}) {
    const auto l = indicator_layout(c.dpi, 100, 50);
    EXPECT_EQ(l.margin, c.p) << c.dpi;
    EXPECT_EQ(l.open_height, c.h) << c.dpi;
    EXPECT_EQ(l.strip_width, c.r) << c.dpi;
    EXPECT_EQ(l.strip_height, c.t) << c.dpi;
    EXPECT_DOUBLE_EQ(l.font_px, c.font) << c.dpi;
  }
  const auto l = indicator_layout(96, 100.5, 50);
  EXPECT_EQ(l.inner_width, 236);  // ⌈100.5 + 50 + 85⌉
  EXPECT_EQ(l.open_width(), 256);
  EXPECT_DOUBLE_EQ(l.button_width, 76);
  EXPECT_DOUBLE_EQ(l.button_x, 236 + 10 - 7 - 76);
  EXPECT_DOUBLE_EQ(l.button_y, (40 - 28) / 2.0 + 2);
  EXPECT_DOUBLE_EQ(l.button_height, 26);
  EXPECT_DOUBLE_EQ(l.button_radius, 13);
  EXPECT_EQ(indicator_layout(96, 1e12, 0).inner_width, 2147483647) << "saturated";
}

TEST(IndicatorModelTest, PlacementAndButtonPacking) {
  EXPECT_EQ(centred_x(0, 1920, 256), 832);
  EXPECT_EQ(centred_x(100, 1100, 90), 555);
  EXPECT_EQ(pack_button_centre(200, 25), (25u << 16) | 200u);
}

}  // namespace
}  // namespace helper
