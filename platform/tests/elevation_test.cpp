#include "platform/elevation.hpp"

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace platform {
namespace {

// A stand-in for pkexec: a script that answers like pkexec does when the user declines, or that
// replaces itself with the program after a moment, as pkexec does once the user agreed.
struct FakePkexec {
  vtest::TempDir dir;
  std::filesystem::path path = dir / "pkexec-fake";
  explicit FakePkexec(std::string_view body) {
    vtest::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }
  ElevationOptions options() const {
    ElevationOptions o;
    o.pkexec = path;
    o.elevated = false;
    o.poll = std::chrono::milliseconds(5);
    return o;
  }
};

TEST(RunAsAdministrator, PkexecDeclinedOrFailedIsAnError) {
  for (const int code : {PKEXEC_DECLINED, PKEXEC_FAILED}) {
    FakePkexec pkexec("exit " + std::to_string(code));
    for (const bool wait : {false, true}) {
      auto started = run_as_administrator("/bin/true", {}, wait, pkexec.options());
      ASSERT_FALSE(started) << code;
      EXPECT_EQ(started.error().kind, code == PKEXEC_DECLINED ? base::IoKind::PermissionDenied : base::IoKind::Other);
    }
  }
}

TEST(RunAsAdministrator, PkexecGetsTheProgramAndItsArgumentsAsTheyAre) {
  FakePkexec pkexec("exec \"$@\"");
  auto code = run_as_administrator(
      "/bin/sh", {"-c", "[ \"$1\" = 'a b' ] && [ \"$2\" = '$HOME;*' ] && exit 3", "sh", "a b", "$HOME;*"}, true,
      pkexec.options());
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 3u);
}

TEST(RunAsAdministrator, WithoutWaitingItReturnsOnceTheProgramRunsAndLeavesItRunning) {
  // pkexec "asks" for a while before it replaces itself with the program.
  FakePkexec pkexec("sleep 0.2; exec \"$@\"");
  vtest::TempDir out;
  const auto marker = out / "ran";
  const auto release = out / "release";
  auto code = run_as_administrator("/bin/sh",
                                   {"-c", "touch \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; rm \"$1\"", "sh",
                                    marker.string(), release.string()},
                                   false, pkexec.options());
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(vtest::eventually([&] { return std::filesystem::exists(marker); }));
  vtest::write_file(release, "");  // lets the program end; it is reaped then
  EXPECT_TRUE(vtest::eventually([&] { return !std::filesystem::exists(marker); }));
}

TEST(RunAsAdministrator, AlreadyElevatedStartsTheProgramDirectly) {
  ElevationOptions direct;
  direct.pkexec = "/nonexistent/pkexec";
  direct.elevated = true;
  auto code = run_as_administrator("/bin/sh", {"-c", "exit 5"}, true, direct);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 5u);
  auto detached = run_as_administrator("/bin/true", {}, false, direct);
  ASSERT_TRUE(detached);
  EXPECT_EQ(*detached, 0u);
}

TEST(RunAsAdministrator, AProgramThatCannotStartFails) {
  ElevationOptions direct;
  direct.elevated = true;
  auto missing = run_as_administrator("/nonexistent/vantreska", {}, true, direct);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), base::IoError::from_errno(ENOENT));
  auto relative = run_as_administrator("vantreska", {}, false, direct);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind, base::IoKind::InvalidInput);
  ElevationOptions no_pkexec;
  no_pkexec.pkexec = "/nonexistent/pkexec";
  no_pkexec.elevated = false;
  auto without = run_as_administrator("/bin/true", {}, true, no_pkexec);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), base::IoError::from_errno(ENOENT));
}

}  // namespace
}  // namespace platform
