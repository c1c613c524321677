#include "platform/elevation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER_UID = 65534;

// A stand-in for pkexec: a script that answers like pkexec does when the user declines, or that goes on after
// a moment, as pkexec does once the user agreed, to the stand-in that runs the program as root with the
// environment pkexec leaves.
struct FakePkexec {
  vtest::TempDir dir;
  fs::path path = dir / "pkexec-fake";
  explicit FakePkexec(std::string_view body = {}) {
    vtest::write_file(path, "#!/bin/sh\n" + std::string(body) + "\nexec '" PKEXEC_STAND_IN "' \"$@\"\n", 0755);
  }
  ElevationOptions options() const {
    ElevationOptions o;
    o.pkexec = path;
    o.elevated = false;
    o.poll = std::chrono::milliseconds(5);
    return o;
  }
};

// Lines of NAME=value.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(PkexecStandIn, LeavesOnlyWhatPkexecLeaves) {
  const auto out = vtest::run_process({"env", "-i", "DISPLAY=:3", "XAUTHORITY=/home/kim/.Xauthority",
                                       "XDG_RUNTIME_DIR=/run/user/1000", "HOME=/home/kim", "USER=kim",
                                       "PATH=/home/kim/bin", "LANG=ko_KR.UTF-8", "LC_TIME=C", "TERM=xterm",
                                       "SHELL=/bin/bash", "FOO=bar", PKEXEC_STAND_IN, "/usr/bin/env"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(lines_of(out.out),
            (std::vector<std::string>{"HOME=/root", "LANG=ko_KR.UTF-8", "LC_TIME=C", "LOGNAME=root",
                                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PKEXEC_UID=" + std::to_string(::getuid()),
                                      "SHELL=/bin/bash", "TERM=xterm", "USER=root"}));
}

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
  FakePkexec pkexec;
  auto code = run_as_administrator(
      "/bin/sh", {"-c", "[ \"$1\" = 'a b' ] && [ \"$2\" = '$HOME;*' ] && exit 3", "sh", "a b", "$HOME;*"}, true,
      pkexec.options());
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 3u);
}

TEST(RunAsAdministrator, WithoutWaitingItReturnsOnceTheProgramRunsAndLeavesItRunning) {
  // pkexec "asks" for a while before it replaces itself with the program.
  FakePkexec pkexec("sleep 0.2");
  vtest::TempDir out;
  const auto marker = out / "ran";
  const auto release = out / "release";
  auto code = run_as_administrator("/bin/sh",
                                   {"-c", "touch \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; rm \"$1\"", "sh",
                                    marker.string(), release.string()},
                                   false, pkexec.options());
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(vtest::eventually([&] { return fs::exists(marker); }));
  vtest::write_file(release, "");  // lets the program end; it is reaped then
  EXPECT_TRUE(vtest::eventually([&] { return !fs::exists(marker); }));
}

TEST(RunAsAdministrator, AlreadyElevatedStartsTheProgramDirectly) {
  ElevationOptions direct;
  direct.pkexec = "/nonexistent/pkexec";
  direct.elevated = true;
  direct.desktop = CallerDesktop{.display = ":9"};  // its own environment is the program's: nothing to hand over
  auto code = run_as_administrator("/bin/sh", {"-c", "[ $# = 0 ] && exit 5", "sh"}, true, direct);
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

// A desktop of this test's user: an X authority file and a runtime folder under a folder of runtime folders.
struct Desktop {
  vtest::TempDir dir;
  fs::path runtime_folders = dir / "run";
  fs::path runtime = runtime_folders / std::to_string(::getuid());
  fs::path xauthority = dir / "Xauthority";
  fs::path out = dir / "probe.out";
  Desktop() {
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    vtest::write_file(xauthority, std::string("MIT-MAGIC-COOKIE-1\0\x01\x02", 21), 0600);
  }
  CallerDesktop desktop() const { return CallerDesktop{":5", xauthority, runtime}; }
  DesktopRoots roots() const { return DesktopRoots{runtime_folders}; }
};

// pkexec passes none of the desktop on; the program finds it in the arguments and reaches it.
TEST(RunAsAdministrator, TheCallersDesktopReachesTheElevatedProgram) {
  FakePkexec pkexec;
  Desktop d;
  auto options = pkexec.options();
  options.desktop = d.desktop();
  options.roots = d.roots();
  auto code = run_as_administrator(
      DESKTOP_PROBE, {"uninstall", "--config", "a b", d.out.string(), d.runtime_folders.string()}, true, options);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0u) << vtest::read_file(d.out);
  EXPECT_EQ(vtest::read_file(d.out), "DISPLAY :5\nXAUTHORITY " + vtest::read_file(d.xauthority) +
                                         "\nPULSE_SERVER unix:" + (d.runtime / "pulse" / "native").string() +
                                         "\nPKEXEC_UID " + std::to_string(::getuid()) +
                                         "\nHOME /root\nargs uninstall --config a b\n");
}

TEST(RunAsAdministrator, WithoutADesktopNothingIsHandedOver) {
  FakePkexec pkexec;
  Desktop d;
  auto options = pkexec.options();
  options.desktop = CallerDesktop{};
  auto code =
      run_as_administrator(DESKTOP_PROBE, {"uninstall", d.out.string(), d.runtime_folders.string()}, true, options);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(vtest::read_file(d.out), "DISPLAY -\nXAUTHORITY -\nPULSE_SERVER -\nPKEXEC_UID " +
                                         std::to_string(::getuid()) + "\nHOME /root\nargs uninstall\n");
}

// What the program would refuse is not handed to it: a display or X authority file it cannot use ends the start
// before pkexec asks; a runtime folder it cannot use is left out.
TEST(RunAsAdministrator, WhatTheProgramWouldRefuseIsNotHandedOver) {
  FakePkexec pkexec("touch \"$0.asked\"");
  Desktop d;
  const auto asked = fs::path(pkexec.path.string() + ".asked");
  auto options = pkexec.options();
  options.roots = d.roots();

  options.desktop = d.desktop();
  options.desktop->display = "remote.example:0";
  auto refused = run_as_administrator(DESKTOP_PROBE, {d.out.string(), d.runtime_folders.string()}, true, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the display \"remote.example:0\" is not a local one");
  options.desktop = d.desktop();
  ASSERT_EQ(::chown(d.xauthority.c_str(), OTHER_UID, OTHER_UID), 0);
  refused = run_as_administrator(DESKTOP_PROBE, {d.out.string(), d.runtime_folders.string()}, true, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "\"" + d.xauthority.string() + "\" is not a regular file of uid " + std::to_string(::getuid()));
  EXPECT_FALSE(fs::exists(asked)) << "pkexec was not asked";

  ASSERT_EQ(::chown(d.xauthority.c_str(), ::getuid(), ::getgid()), 0);
  ::chmod(d.runtime.c_str(), 0777);
  auto code = run_as_administrator(DESKTOP_PROBE, {d.out.string(), d.runtime_folders.string()}, true, options);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0u) << vtest::read_file(d.out);
  EXPECT_NE(vtest::read_file(d.out).find("\nPULSE_SERVER -\n"), std::string::npos) << vtest::read_file(d.out);
}

// The elevated side checks again, against PKEXEC_UID: a desktop that is not the caller's ends the program
// before it does anything.
TEST(TakeCallerDesktop, ADesktopThatIsNotTheCallersEndsTheProgram) {
  Desktop d;
  ASSERT_EQ(::chown(d.xauthority.c_str(), OTHER_UID, OTHER_UID), 0);
  const auto out = vtest::run_process({PKEXEC_STAND_IN, DESKTOP_PROBE, std::string(XAUTHORITY_ARGUMENT),
                                       d.xauthority.string(), "uninstall", d.out.string(), d.runtime_folders.string()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(vtest::read_file(d.out), "refused: \"" + d.xauthority.string() + "\" is not a regular file of uid " +
                                         std::to_string(::getuid()) + "\n");
}

TEST(TakeCallerDesktop, OnlyFromPkexec) {
  const char* saved = std::getenv("PKEXEC_UID");
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* pkexec_uid;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, "a desktop handed over outside pkexec: not root, or no PKEXEC_UID"},
      {"", "PKEXEC_UID \"\" is not a uid"},
      {"12x", "PKEXEC_UID \"12x\" is not a uid"},
      {"-1", "PKEXEC_UID \"-1\" is not a uid"},
      {"4294967294", "PKEXEC_UID 4294967294 is no user of this machine"},
  };
  for (const auto& c : cases) {
    if (c.pkexec_uid) {
      ::setenv("PKEXEC_UID", c.pkexec_uid, 1);
    } else {
      ::unsetenv("PKEXEC_UID");
    }
    std::vector<std::string> args{std::string(DISPLAY_ARGUMENT), ":1", "uninstall"};
    const auto taken = take_caller_desktop(args);
    ASSERT_FALSE(taken) << (c.pkexec_uid ? c.pkexec_uid : "unset");
    EXPECT_EQ(taken.error().text, c.error);
  }
  if (saved) {
    ::setenv("PKEXEC_UID", restore.c_str(), 1);
  } else {
    ::unsetenv("PKEXEC_UID");
  }
}

TEST(DesktopArguments, TakenOnlyAtTheFront) {
  using Strings = std::vector<std::string>;
  struct Case {
    Strings args;
    std::optional<CallerDesktop> desktop;
    Strings left;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{}, std::nullopt, {}, {}},
      {{"uninstall"}, std::nullopt, {"uninstall"}, {}},
      {{"--caller-display", ":0", "uninstall"}, CallerDesktop{.display = ":0"}, {"uninstall"}, {}},
      {{"--caller-runtime-dir", "/run/user/7", "--caller-xauthority", "/x a", "--caller-display", ":1", "--again", "t"},
       CallerDesktop{":1", "/x a", "/run/user/7"},
       {"--again", "t"},
       {}},
      // Behind the program's own arguments they are the program's.
      {{"--config", "c", "--caller-display", ":0"}, std::nullopt, {"--config", "c", "--caller-display", ":0"}, {}},
      {{"--caller-display"}, std::nullopt, {}, "--caller-display without its value"},
      {{"--caller-display", ":0", "--caller-display", ":1"}, std::nullopt, {}, "--caller-display given twice"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    const auto taken = take_desktop_arguments(args);
    if (c.error) {
      ASSERT_FALSE(taken) << ::testing::PrintToString(c.args);
      EXPECT_EQ(taken.error().text, *c.error);
      continue;
    }
    ASSERT_TRUE(taken) << taken.error().text;
    EXPECT_EQ(*taken, c.desktop) << ::testing::PrintToString(c.args);
    EXPECT_EQ(args, c.left) << ::testing::PrintToString(c.args);
    if (c.desktop) {
      auto again = desktop_arguments(*c.desktop);
      const auto back = take_desktop_arguments(again);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.desktop) << "round trip";
    }
  }
}

TEST(CheckDesktop, OnlyWhatIsTheUsersOwn) {
  const uid_t me = ::getuid();
  const std::string uid = std::to_string(me);
  Desktop d;
  const auto other_xauthority = d.dir / "other-Xauthority";
  vtest::write_file(other_xauthority, "cookie");
  ASSERT_EQ(::chown(other_xauthority.c_str(), OTHER_UID, OTHER_UID), 0);
  const auto linked = d.dir / "linked-Xauthority";
  fs::create_symlink(d.xauthority, linked);
  const auto fifo = d.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = d.dir / "big";
  vtest::write_file(big, std::string(DESKTOP_FILE_LIMIT + 1, 'x'));
  const auto others_folders = d.dir / "others";
  fs::create_directories(others_folders / uid);
  ASSERT_EQ(::chown((others_folders / uid).c_str(), OTHER_UID, OTHER_UID), 0);
  ::chmod((others_folders / uid).c_str(), 0700);
  const auto open_folders = d.dir / "open";
  fs::create_directories(open_folders / uid);
  ::chmod((open_folders / uid).c_str(), 0770);
  const auto linked_folders = d.dir / "linked";
  fs::create_directories(linked_folders);
  fs::create_directory_symlink(d.runtime, linked_folders / uid);
  const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };

  struct Case {
    std::string name;
    CallerDesktop desktop;
    fs::path runtime_folders;
    std::optional<std::string> error;
  };
  const fs::path folders = d.runtime_folders;
  const Case cases[] = {
      {"everything its own", d.desktop(), folders, {}},
      {"nothing", {}, folders, {}},
      {"a runtime folder with a slash behind", CallerDesktop{.runtime = d.runtime.string() + "/"}, folders, {}},
      {"a display with its screen", CallerDesktop{.display = ":12.1"}, folders, {}},
      {"a display through its socket", CallerDesktop{.display = "unix:3"}, folders, {}},
      {"an X authority of another owner", CallerDesktop{.xauthority = other_xauthority}, folders,
       quoted(other_xauthority) + " is not a regular file of uid " + uid},
      {"an X authority that is a link", CallerDesktop{.xauthority = linked}, folders,
       quoted(linked) + " is not a regular file of uid " + uid},
      {"an X authority that is a FIFO", CallerDesktop{.xauthority = fifo}, folders,
       quoted(fifo) + " is not a regular file of uid " + uid},
      {"an X authority that is a folder", CallerDesktop{.xauthority = d.dir.path()}, folders,
       quoted(d.dir.path()) + " is not a regular file of uid " + uid},
      {"a missing X authority", CallerDesktop{.xauthority = d.dir / "missing"}, folders,
       quoted(d.dir / "missing") + ": No such file or directory (os error 2)"},
      {"an X authority without a whole path", CallerDesktop{.xauthority = "Xauthority"}, folders,
       "the X authority file \"Xauthority\" is not a whole path"},
      {"an X authority too large", CallerDesktop{.xauthority = big}, folders,
       quoted(big) + ": File too large (os error 27)"},
      {"a missing runtime folder", CallerDesktop{.runtime = d.dir / "missing-run" / uid}, d.dir / "missing-run",
       quoted(d.dir / "missing-run" / uid) + ": No such file or directory (os error 2)"},
      {"a runtime folder of another owner", CallerDesktop{.runtime = others_folders / uid}, others_folders,
       quoted(others_folders / uid) + " is not a private folder of uid " + uid},
      {"a runtime folder others may write", CallerDesktop{.runtime = open_folders / uid}, open_folders,
       quoted(open_folders / uid) + " is not a private folder of uid " + uid},
      {"a runtime folder that is a link", CallerDesktop{.runtime = linked_folders / uid}, linked_folders,
       quoted(linked_folders / uid) + " is not a private folder of uid " + uid},
      {"another user's runtime folder", CallerDesktop{.runtime = folders / "1000"}, folders,
       "the runtime folder " + quoted(folders / "1000") + " is not " + quoted(d.runtime)},
      {"a runtime folder elsewhere", CallerDesktop{.runtime = d.dir / "run" / uid / ".." / uid}, folders,
       "the runtime folder " + quoted(d.dir / "run" / uid / ".." / uid) + " is not " + quoted(d.runtime)},
  };
  for (const auto& c : cases) {
    const auto checked = check_desktop(c.desktop, me, DesktopRoots{c.runtime_folders});
    if (c.error) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().text, *c.error) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text;
    }
  }
  const auto whole = check_desktop(d.desktop(), me, d.roots());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->display, ":5");
  EXPECT_EQ(whole->xauthority, vtest::read_file(d.xauthority));
  EXPECT_EQ(whole->runtime, d.runtime);

  for (const std::string display : {"", ":", "0", ":x", ":0.", ":.0", ":0.1.2", ":-1", "remote.example:0",
                                    "localhost:10.0", ":0 ", " :0", ":0\n", "unix:", ":1234567890"}) {
    const auto checked = check_desktop(CallerDesktop{.display = display}, me);
    ASSERT_FALSE(checked) << display;
    EXPECT_EQ(checked.error().kind, base::IoKind::InvalidInput) << display;
  }
}

}  // namespace
}  // namespace platform
