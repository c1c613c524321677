#include "clipboard_rules.hpp"

#include <gtest/gtest.h>

namespace helper {
namespace {

constexpr std::size_t MAX = 8;

TEST(ClipboardRules, WhatIsPublishedAndWhatIsWritten) {
  const std::optional<std::string> none;
  const std::optional<std::string> abc = "abc";
  struct Case {
    std::string text;
    bool enabled;
    std::optional<std::string> last;
    bool local, viewer;
  };
  const Case cases[] = {
      {"abc", true, none, true, true},
      {"abc", false, none, false, false},         // disabled
      {"abc", true, abc, false, false},           // the text last seen or written: the echo and the repeat
      {"abd", true, abc, true, true},             // a new text
      {"", true, none, false, true},              // an empty local clipboard is nothing to hand on
      {"12345678", true, none, true, true},       // exactly the limit
      {"123456789", true, none, false, false},    // one byte over
      {"12345678", true, "1234567", true, true},  // a prefix of the last is still new
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_local(c.text, c.enabled, c.last, MAX), c.local) << c.text;
    EXPECT_EQ(accept_viewer(c.text, c.enabled, c.last, MAX), c.viewer) << c.text;
  }
}

TEST(ClipboardRules, ForeignBytesBecomeText) {
  struct Case {
    std::string bytes;
    ForeignEncoding encoding;
    std::string text;
  };
  const Case cases[] = {
      {"가나다", ForeignEncoding::Utf8, "가나다"},
      {std::string("ab\0cd", 5), ForeignEncoding::Utf8, "ab"},  // cut at the first NUL
      {"a\xff"
       "b",
       ForeignEncoding::Utf8,
       "a\xEF\xBF\xBD"
       "b"},                                                                            // invalid byte
      {"\xED\xA0\x80", ForeignEncoding::Utf8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"caf\xe9", ForeignEncoding::Latin1, "caf\xC3\xA9"},
      {std::string("\xff\0x", 3), ForeignEncoding::Latin1, "\xC3\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_from_foreign(c.bytes, c.encoding), c.text) << c.bytes;
}

TEST(ClipboardRules, Latin1OnlyWhereEveryCharacterHasOne) {
  EXPECT_EQ(latin1_from_utf8("caf\xC3\xA9 \xC3\xBF"), "caf\xe9 \xff");
  EXPECT_EQ(latin1_from_utf8(""), "");
  EXPECT_EQ(latin1_from_utf8("가"), std::nullopt);
  EXPECT_EQ(latin1_from_utf8("\xE2\x82\xAC"), std::nullopt);  // the euro sign is not Latin-1
  EXPECT_EQ(latin1_from_utf8("a\xff"), std::nullopt);
}

TEST(ClipboardRules, ALargeTextGoesInPiecesThenAnEmptyOne) {
  EXPECT_FALSE(needs_pieces(256, 256));
  EXPECT_TRUE(needs_pieces(257, 256));
  // 1 MiB in 256 KiB pieces: four full pieces, then the closing empty one.
  const std::size_t total = 1048576, chunk = 262144;
  std::vector<std::size_t> sizes;
  for (std::size_t offset = 0;;) {
    const auto n = piece_size(total, offset, chunk);
    sizes.push_back(n);
    if (n == 0) break;
    offset += n;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{chunk, chunk, chunk, chunk, 0}));
  EXPECT_EQ(piece_size(total + 1, 4 * chunk, chunk), 1u);
  EXPECT_EQ(piece_size(10, 12, 4), 0u);
  EXPECT_EQ(foreign_bytes_cap(1048576), 1048577u) << "the limit and one terminating NUL";
}

}  // namespace
}  // namespace helper
