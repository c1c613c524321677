#include "base/io_error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <system_error>

TEST(IoError, SystemErrorTextAndKind) {
  const auto e = base::IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, base::IoKind::NotFound);
  EXPECT_EQ(e.text, "No such file or directory (os error 2)");

  const auto c = base::IoError::from_errno(ECONNREFUSED, "connect");
  EXPECT_EQ(c.kind, base::IoKind::ConnectionRefused);
  EXPECT_EQ(c.text, "connect: Connection refused (os error 111)");

  EXPECT_EQ(base::io_kind_for_errno(EPIPE), base::IoKind::BrokenPipe);
  EXPECT_EQ(base::io_kind_for_errno(EXDEV), base::IoKind::Other);
}

TEST(IoError, ResultCarriesError) {
  base::Result<int> r = base::io_fail(base::IoKind::InvalidData, "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (base::IoError{base::IoKind::InvalidData, "bad"}));
}

// Results of a value type and of void compare by their value or error, as std::expected does.
TEST(IoError, ResultsCompareByValueOrError) {
  using Text = base::Result<std::string, std::string>;
  const Text one = std::string("a");
  const Text failed = std::unexpected(std::string("a"));
  EXPECT_TRUE(one == Text(std::string("a")));
  EXPECT_FALSE(one == Text(std::string("b")));
  EXPECT_FALSE(one == failed);
  EXPECT_TRUE(failed == Text(std::unexpected(std::string("a"))));
  const base::Result<void> done;
  EXPECT_TRUE(done == base::Result<void>());
  EXPECT_FALSE(done == base::Result<void>(base::io_fail(base::IoKind::Other, "x")));
}

TEST(IoErrorFrom, StreamEndsSystemErrorsAndOthers) {
  const struct {
    const char* name;
    std::error_code ec;
    base::IoKind kind;
    const char* text;
  } cases[] = {
      {"end of stream", asio::error::eof, base::IoKind::UnexpectedEof, "unexpected end of stream"},
      {"system error", asio::error::connection_reset, base::IoKind::ConnectionReset,
       "Connection reset by peer (os error 104)"},
      {"generic error", std::make_error_code(std::errc::no_such_file_or_directory), base::IoKind::NotFound,
       "No such file or directory (os error 2)"},
      {"another category", asio::error::host_not_found, base::IoKind::Other, "Host not found (authoritative)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = base::io_error_from(c.ec);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.text, c.text);
  }
}
