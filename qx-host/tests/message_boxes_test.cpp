#include <gtest/gtest.h>
#include <stdlib.h>

#include "entry/message_boxes_posix.hpp"

namespace qx_host::entry {
namespace {

// Without a display every box is a line on standard error, and a question is answered no.
TEST(DesktopMessageBoxes, WithoutADisplayTheTextGoesToStandardError) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  ::unsetenv("DISPLAY");
  DesktopMessageBoxes boxes;
  ::testing::internal::CaptureStderr();
  boxes.notice("알림 -n %s");
  const bool yes = boxes.question("지울까요?");
  boxes.error("잘못\n\n됨");
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (saved) ::setenv("DISPLAY", restore.c_str(), 1);
  EXPECT_FALSE(yes);
  EXPECT_EQ(err, "알림 -n %s\n지울까요?\n잘못\n\n됨\n");
}

}  // namespace
}  // namespace qx_host::entry
