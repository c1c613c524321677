#include "base/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
