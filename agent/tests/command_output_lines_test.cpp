// Output bytes to Output messages: line ends across reads, the 65536 cut after the last ASCII byte or on
// a character boundary, the console code page (checked against Python's cp949 codec) and U+FFFD.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/output_lines.hpp"
#include "testing/child.hpp"

namespace agent::command {
namespace {

using proto::OutputStream;

std::vector<std::string> texts(const std::vector<OutgoingFrame>& frames, OutputStream stream = OutputStream::Stdout) {
  std::vector<std::string> out;
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.channel, proto::Channel::Command);
    auto msg = proto::decode_command_msg(frame.payload);
    EXPECT_TRUE(msg);
    if (!msg) continue;
    const auto* output = std::get_if<proto::command::Output>(&*msg);
    EXPECT_NE(output, nullptr);
    if (!output) continue;
    EXPECT_EQ(output->id, 7u);
    EXPECT_EQ(output->stream, stream);
    out.push_back(output->text);
  }
  return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s.append(piece);
  return s;
}

using Lines = std::vector<std::string>;

TEST(CommandOutputLinesTest, LinesAcrossReads) {
  struct Case {
    std::string name;
    std::vector<std::string> blocks;
    std::vector<Lines> per_block;
    Lines at_flush;
  };
  const std::string ga = "가";  // three bytes, none ASCII
  const std::string korean = repeat(ga, 10) + " " + repeat(ga, 30000);
  const std::vector<Case> cases = {
      {"crlf, lf, then none", {"a\r\nb\nc"}, {{"a", "b"}}, {"c"}},
      {"empty lines", {"\n", "\r\n"}, {{""}, {""}}, {}},
      {"lone trailing cr", {"x\r"}, {{}}, {"x"}},
      {"only a cr left", {"y\n\r"}, {{"y"}}, {""}},
      {"cr and lf in two reads", {"a\r", "\nb\n"}, {{}, {"a", "b"}}, {}},
      {"lf found after many small reads", {"ab", "cd", "e\n"}, {{}, {}, {"abcde"}}, {}},
      {"65636 ascii bytes", {std::string(65636, 'x')}, {{std::string(65536, 'x')}}, {std::string(100, 'x')}},
      {"long korean line: after the last ascii byte, then on a boundary",
       {korean},
       {{repeat(ga, 10) + " ", repeat(ga, 21845)}},
       {repeat(ga, 30000 - 21845)}},
      {"cp949 line", {"\xc7\xd1\xb1\xdb\r\n"}, {{"한글"}}, {}},
      {"long cp949 line is two messages once utf-8",
       {repeat("\xc7\xd1", 25000)},
       {{}},
       {repeat("한", 21845), repeat("한", 3155)}},
      {"invalid in both",
       {"a\xff"
        "b\n\x80\n"},
       {{"a\xEF\xBF\xBD"
         "b",
         "\xEF\xBF\xBD"}},
       {}},
  };
  for (const auto& c : cases) {
    OutputLineBuffer buffer{OutputStream::Stdout, 949};
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(texts(chunk_command_output(buffer, 7, c.blocks[i])), c.per_block[i]) << c.name << " block " << i;
    }
    EXPECT_EQ(texts(flush_command_output(buffer, 7)), c.at_flush) << c.name;
    EXPECT_TRUE(buffer.bytes.empty()) << c.name;
    EXPECT_TRUE(flush_command_output(buffer, 7).empty()) << c.name;
  }
}

TEST(CommandOutputLinesTest, StreamIsKeptOnEveryMessage) {
  OutputLineBuffer buffer{OutputStream::Stderr, 949};
  EXPECT_EQ(texts(chunk_command_output(buffer, 7, "oops\n"), OutputStream::Stderr), Lines{"oops"});
}

TEST(CommandOutputLinesTest, CutPoints) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned code_page;
    std::size_t cut;
  };
  const std::vector<Case> cases = {
      {"ascii", std::string(70000, 'a'), 949, 65536},
      {"last ascii byte", "ab" + repeat("가", 30000), 949, 2},
      {"utf-8 that fits exactly", repeat("\xc3\xa9", 40000), 949, 65536},
      {"utf-8 cut inside a character", repeat("가", 30000), 949, 65535},
      {"double-byte characters from the start", "\x80" + repeat("\xc7\xd1", 40000), 949, 65535},
      {"single-byte code page", "\x80" + repeat("\xc7\xd1", 40000), 1252, 65536},
  };
  for (const auto& c : cases) EXPECT_EQ(output_cut_point(c.bytes, c.code_page), c.cut) << c.name;
}

TEST(CommandOutputLinesTest, Cp949AsPythonDecodesIt) {
  const std::string text = "안녕하세요, 세계! 한국어 출력 시험입니다. 가나다라마바사 아자차카타파하";
  const auto encoded = vtest::run_python("import sys; sys.stdout.buffer.write(sys.argv[1].encode('cp949'))", {text});
  ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
  ASSERT_FALSE(encoded.out.empty());
  EXPECT_EQ(decode_console_output(encoded.out, 949), text);

  // And the other way: bytes that are not Hangul in CP949 decode as Python decodes them.
  const std::string odd = "\x81\x41\xa1\xa1\xff\x20\xc7";
  const auto expected = vtest::run_python(
      "import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]).decode('cp949', 'replace')"
      ".encode('utf-8'))",
      {"8141a1a1ff20c7"});
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  EXPECT_EQ(decode_console_output(odd, 949), expected.out);
}

TEST(CommandOutputLinesTest, UnknownCodePageFallsBackToUtf8WithReplacement) {
  EXPECT_EQ(decode_console_output("a\xc7\xd1", 1), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_console_output("plain", 1), "plain");
}

}  // namespace
}  // namespace agent::command
