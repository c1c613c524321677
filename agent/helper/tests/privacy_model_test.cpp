#include "privacy_model.hpp"

#include <gtest/gtest.h>

namespace helper {
namespace {

TEST(PrivacyLayout, TheCentreColumnOnA1920By1080Primary) {
  const auto l = privacy_layout(1920, 1080, 0, 0, true);
  EXPECT_EQ(l.unit, 38);
  EXPECT_EQ(l.title_px, 76);
  EXPECT_EQ(l.body_px, 38);
  EXPECT_EQ(l.title, (PixelRect{192, 312, 1728, 426}));
  EXPECT_EQ(l.names, (PixelRect{192, 464, 1728, 540}));
  EXPECT_EQ(l.notice, (PixelRect{192, 540, 1728, 692}));
  EXPECT_EQ(l.button, (PixelRect{694, 730, 1226, 844}));

  const auto alone = privacy_layout(1920, 1080, 0, 0, false);
  EXPECT_EQ(alone.names, std::nullopt);
  EXPECT_EQ(alone.notice.top, l.notice.top - 2 * 38) << "without names the notice moves up by 2s";
  EXPECT_EQ(alone.button.top, l.button.top - 2 * 38);
}

TEST(PrivacyLayout, SmallScreensAndAPrimaryAwayFromTheOrigin) {
  const auto small = privacy_layout(320, 200, 0, 0, false);
  EXPECT_EQ(small.unit, 14) << "s never below 14";
  EXPECT_EQ(small.title.left, 160 - 200) << "the half width never below 200";
  EXPECT_EQ(small.title.right, 160 + 200);
  // A primary monitor at (1920, 0) of the window: the virtual origin lies at -1920 relative to it.
  const auto right = privacy_layout(1920, 1080, -1920, 0, true);
  EXPECT_EQ(right.title, (PixelRect{1920 + 192, 312, 1920 + 1728, 426}));
  EXPECT_EQ(right.button, (PixelRect{1920 + 694, 730, 1920 + 1226, 844}));
  EXPECT_TRUE(right.button.contains(1920 + 694, 730));
  EXPECT_FALSE(right.button.contains(1920 + 1226, 843)) << "right and bottom exclusive";
  const auto zero = privacy_layout(0, 0, 0, 0, false);
  EXPECT_EQ(zero.unit, 14);
}

TEST(PrivacyTexts, NamesLockLineAndPlainNames) {
  const auto alone = privacy_notice_text({}, false);
  EXPECT_EQ(alone.headline, "원격 작업 중입니다");
  EXPECT_EQ(alone.names, std::nullopt);
  EXPECT_EQ(alone.notice, "원격 작업자가 이 화면을 가렸습니다. 작업이 끝나면 화면이 돌아옵니다.");
  EXPECT_EQ(alone.button, "원격 접속 모두 끊기");

  const auto locked = privacy_notice_text({"홍길동", "<b>Kim</b> & co"}, true);
  EXPECT_EQ(locked.names, "접속: 홍길동, <b>Kim</b> & co") << "markup characters stay as typed";
  EXPECT_EQ(locked.notice,
            "원격 작업자가 이 화면을 가렸습니다. 작업이 끝나면 화면이 돌아옵니다.\n"
            "키보드 · 마우스도 잠겨 있습니다. Ctrl+Alt+Del 을 누르면 잠금이 풀립니다.");

  // Overrides, isolates and control characters cannot reorder or break the line; bad bytes show as U+FFFD.
  EXPECT_EQ(drawable_name("\xE2\x80\xAE"
                          "evil\xE2\x81\xA6x\xE2\x81\xA9"),
            "evilx");
  EXPECT_EQ(drawable_name("a\nb\tc\x7f"
                          "d\xC2\x85"
                          "e"),
            "abcde");
  EXPECT_EQ(drawable_name("a\xff"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(privacy_notice_text({"\xE2\x80\xAE"
                                 "a\r\nb"},
                                false)
                .names,
            "접속: ab");
}

}  // namespace
}  // namespace helper
