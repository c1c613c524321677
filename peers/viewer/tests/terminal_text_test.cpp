#include <gtest/gtest.h>

#include "peers/viewer.hpp"

namespace peers::test {
namespace {

TEST(TerminalText, ControlCharactersAreEscapedAndTheRestKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"잠시만요, 확인 중입니다.", "잠시만요, 확인 중입니다."},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"a\tb\r\nc", "a\\tb\\r\\nc"},
      {std::string("x\0y", 3), "x\\0y"},
      {"\x7f and \xc2\x9b (C1 CSI)", "\\u{7f} and \\u{9b} (C1 CSI)"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(terminal_text(text), shown) << text;
}

}  // namespace
}  // namespace peers::test
