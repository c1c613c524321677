#include "text_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qx_host/win_helpers.hpp"

namespace qx_host {
namespace {

TEST(TextRulesTest, CleanLabel) {
  const std::string sixty(60, 'x');
  EXPECT_EQ(clean_label(sixty, 40), std::string(40, 'x'));
  EXPECT_EQ(clean_label("\x01\x1f\x7f\xc2\x80\xc2\x9f", 40), "");
  EXPECT_EQ(clean_label("a\nb\tc\xc2\x85"
                        "d",
                        40),
            "abcd");
  EXPECT_EQ(clean_label("\x01가나다라", 2), "가나") << "the limit counts kept characters";
  EXPECT_EQ(clean_label("a\xff"
                        "b",
                        40),
            "a\xef\xbf\xbd"
            "b");
}

TEST(TextRulesTest, CleanChatTextKeepsLineFeeds) {
  EXPECT_EQ(clean_chat_text("a\r\nb\x1b[31m\xc2\x9b"
                            "c\x7f"),
            "a\nb[31mc");
  EXPECT_EQ(clean_chat_text("안녕\n하세요"), "안녕\n하세요");
}

TEST(TextRulesTest, GroupByThree) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"1", "1"}, {"123", "123"}, {"1234", "123 4"}, {"123456789", "123 456 789"}, {"가나다라", "가나다 라"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(group_by_three(in), want) << in;
}

TEST(TextRulesTest, TruncateTo2000BytesOnACharacterBoundary) {
  const std::string ascii(2000, 'a');
  EXPECT_EQ(truncate_to_2000_bytes(ascii), ascii);
  EXPECT_EQ(truncate_to_2000_bytes(ascii + "b"), ascii);
  const std::string cut = std::string(1998, 'a') + "가" + "b";  // "가" starts at byte 1998
  EXPECT_EQ(truncate_to_2000_bytes(cut), std::string(1998, 'a'));
  const std::string fits = std::string(1997, 'a') + "가";
  EXPECT_EQ(truncate_to_2000_bytes(fits), fits);
  EXPECT_EQ(truncate_to_2000_bytes("짧다"), "짧다");
}

TEST(TextRulesTest, HexLowerAppends) {
  std::string out = "x=";
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  hex_lower(bytes, out);
  EXPECT_EQ(out, "x=00ab7f");
}

TEST(WinHelpersTest, QuoteArg) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"C:/Program Files/x.exe", "\"C:/Program Files/x.exe\""},
      {"a\"b\"\"c", "\"abc\""},
      {"dir\\", "\"dir\\\""},  // the trailing backslash is not doubled
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_arg(in), want) << in;
}

TEST(WinHelpersTest, SetupCode) {
  const std::pair<std::string, bool> cases[] = {
      {"23456789abcd", true},
      {"ABCDEFGHJKmn", true},
      {"23456789abc", false},
      {"23456789abcde", false},
      {"23456789abcI", false},
      {"23456789abcO", false},
      {"23456789abcl", false},
      {"23456789abco", false},
      {"23456789abc0", false},
      {"23456789abc1", false},
      {"", false},
      {"가나다라마바사아자차카타", false},
      {"2345678가b", false},  // 12 bytes but not in the alphabet
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_valid_setup_code(in), want) << in;
}

TEST(WinHelpersTest, ProgramDirUsesTheFallbackWhenTheLookupFails) {
  using platform::KnownFolder;
  const FolderLookup failing = [](KnownFolder) -> base::Result<std::filesystem::path> {
    return base::io_fail(base::IoKind::NotFound, "no");
  };
  const FolderLookup found = [](KnownFolder) -> base::Result<std::filesystem::path> { return "/srv/data"; };
  EXPECT_EQ(program_dir(KnownFolder::ProgramData, "/var/lib", failing), "/var/lib/Vantreska");
  EXPECT_EQ(program_dir(KnownFolder::ProgramData, "/var/lib", found), "/srv/data/Vantreska");
  EXPECT_EQ(data_dir(), "/var/lib/Vantreska");
  EXPECT_EQ(program_files_dir(), "/opt/Vantreska");
}

}  // namespace
}  // namespace qx_host
