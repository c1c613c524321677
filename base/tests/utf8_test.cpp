#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct Utf8Case {
  std::string bytes;
  std::size_t valid_up_to;
};

TEST(Utf8, StrictValidation) {
  const Utf8Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xEB\x8B\xB4\xEB\x8B\xB9\xEC\x9E\x90", 9},  // 담당자
      {"\xC3\x28", 0},                              // bad continuation
      {"\xC0\x80", 0},                              // overlong NUL
      {"\xC1\xBF", 0},                              // overlong
      {"\xE0\x80\xAF", 0},                          // overlong 3-byte
      {"\xED\xA0\x80", 0},                          // surrogate
      {"\xED\x9F\xBF", 3},                          // U+D7FF, last before surrogates
      {"\xEE\x80\x80", 3},                          // U+E000
      {"\xF0\x8F\xBF\xBF", 0},                      // overlong 4-byte
      {"\xF0\x90\x80\x80", 4},                      // U+10000
      {"\xF4\x8F\xBF\xBF", 4},                      // U+10FFFF
      {"\xF4\x90\x80\x80", 0},                      // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"ab\xE2\x82", 2},  // truncated at the end
      {"a\x80"
       "b",
       1},  // stray continuation
      {"\0x"s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(base::utf8_valid_up_to(c.bytes), c.valid_up_to);
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid_up_to == c.bytes.size());
  }
}

TEST(Utf8, LossyReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(base::utf8_lossy("a\xE2\x82"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(base::utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(base::utf8_lossy("담당자"), "담당자");
}

TEST(Utf8, CountsAndCuts) {
  const std::string s = "a담b";  // 1 + 3 + 1 bytes
  EXPECT_EQ(base::utf8_scalar_count(s), 3u);
  EXPECT_EQ(base::utf8_cut_bytes(s, 0), "");
  EXPECT_EQ(base::utf8_cut_bytes(s, 1), "a");
  EXPECT_EQ(base::utf8_cut_bytes(s, 2), "a");
  EXPECT_EQ(base::utf8_cut_bytes(s, 3), "a");
  EXPECT_EQ(base::utf8_cut_bytes(s, 4), "a담");
  EXPECT_EQ(base::utf8_cut_bytes(s, 99), s);
  EXPECT_EQ(base::utf8_cut_scalars(s, 2), "a담");
  EXPECT_EQ(base::utf8_cut_scalars(s, 0), "");
  EXPECT_EQ(base::utf8_cut_scalars(s, 5), s);
}

TEST(Utf8, ControlCharacterRule) {
  for (char32_t c : {U'\0', U'\t', U'\n', U'\x1F', U'\x7F', U'\x80', U'\x9F'})
    EXPECT_TRUE(base::is_control(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'~', U'\xA0', U'담'}) EXPECT_FALSE(base::is_control(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(
      base::has_control("a\xC2\x85"
                        "b"));  // U+0085 NEL
  EXPECT_FALSE(base::has_control("김 철수"));
}

TEST(QuotedForLog, EscapesAndLimits) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"김철수", "\"김철수\""},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"\t\r\n"s + '\0', "\"\\t\\r\\n\\0\""},
      {"\x1B[31m", "\"\\u{1b}[31m\""},
      {"\xC2\x85", "\"\\u{85}\""},  // C1 control
      {"\xE2\x80\xAE"
       "x",
       "\"\\u{202e}x\""},                 // bidi override (Cf)
      {"\xE2\x80\xA8", "\"\\u{2028}\""},  // line separator
      {"a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},  // no-break space (Zs other than U+0020)
      {"a b", "\"a b\""},
      {"it's", "\"it's\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quoted_for_log(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(QuotedForLog, KeepsFirst64Scalars) {
  std::string in;
  for (int i = 0; i < 70; ++i) in += "가";
  std::string want = "\"";
  for (int i = 0; i < 64; ++i) want += "가";
  want += "\"";
  EXPECT_EQ(base::quoted_for_log(in), want);
}

}  // namespace
