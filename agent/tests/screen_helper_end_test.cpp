// A real helper process that stops reading its pipe, behind the screen session: it is ended with everything it
// started, whether the session has let it go or it wedges while viewers stay, and the next picture comes from
// exactly one helper.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/helper_launcher.hpp"
#include "agent/screen_session.hpp"
#include "helper_stub.hpp"
#include "platform/job.hpp"
#include "runtime/runtime.hpp"
#include "screen_viewer_inbox.hpp"

namespace agent::helper_link {
namespace {

namespace video = proto::video;
using screen::test::ViewerInbox;

// A helper of the test's own: a child of its own in its process group; it answers Start with a stream header
// and a keyframe, and stops reading at the first message over 64 KiB, leaving the rest of it in the pipe.
constexpr std::string_view STUCK_HELPER = R"(
import socket, struct, subprocess, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
subprocess.Popen(['sleep', '300'])
def exactly(n):
    data = b''
    while len(data) < n:
        more = s.recv(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data
def send(payload):
    s.sendall(struct.pack('<I', len(payload) + 1) + b'\x00' + payload)
while True:
    length = struct.unpack('<I', exactly(4))[0] - 1
    exactly(1)
    if length > 65536:
        time.sleep(300)
    payload = exactly(length)
    if payload[:1] == b'\x00':
        send(b'\x00\x80\x05\xe0\x03\x04stub')
        send(b'\x01\x01\x04\x00\x00\x00\x01')
)";

const std::string MIB_OF_TEXT(1 << 20, 'x');

struct ScreenHelperEnd : HelperStubFixture {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .thread_name = "screen-test"}};

  std::shared_ptr<ScreenSessionHandle> start(ScreenSessionParams params) {
    vtest::write_file(dir / "stuck.py", STUCK_HELPER);
    const auto program = stub("exec /usr/bin/python3 " + (dir / "stuck.py").string() + " \"$3\"");
    return start_screen_session(ScreenSessionSetup{
        .executor = runtime.executor(), .launcher = std::make_shared<ChildLauncher>(program), .params = params});
  }
  std::pair<std::unique_ptr<ScreenViewer>, ViewerInbox> watching(ScreenSessionHandle& handle, const std::string& name) {
    auto [tx, rx] = OutgoingQueue::make(256);
    auto viewer = handle.join(name, std::move(tx));
    viewer->control(video::StartView{});
    return {std::move(viewer), ViewerInbox{std::move(rx), {}, {}}};
  }
  // Live processes of this test's helper program (a zombie has no command line).
  int live_helpers() {
    const auto script = (dir / "stuck.py").string();
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(script) != std::string::npos) ++count;
    }
    return count;
  }
};

TEST_F(ScreenHelperEnd, AReleasedHelperThatStoppedReadingEndsWithItsGroupAndTheNextViewerHasOneHelper) {
  ScreenSessionParams params;
  params.idle_stop = std::chrono::milliseconds(100);
  params.helper_end_grace = std::chrono::milliseconds(200);
  params.helper_write_stall = std::chrono::hours(1);  // only the release may end it
  auto handle = start(params);
  auto [viewer, inbox] = watching(*handle, "kim");
  ASSERT_TRUE(vtest::eventually([&] { return !inbox.of<video::VideoFrame>().empty(); }));
  const pid_t group = read_pid(pid_file);
  ASSERT_TRUE(vtest::eventually([&] { return platform::count_group_members(group) == 2; }))
      << "the helper and its child";

  viewer->clipboard(MIB_OF_TEXT);
  viewer->release();
  EXPECT_TRUE(vtest::eventually([&] { return platform::count_group_members(group) == 0; }))
      << "nothing of the released helper lives on once its grace is over";

  auto [next, next_inbox] = watching(*handle, "lee");
  ASSERT_TRUE(vtest::eventually([&] { return !next_inbox.of<video::VideoFrame>().empty(); }));
  EXPECT_EQ(live_helpers(), 1);
  next->release();
}

TEST_F(ScreenHelperEnd, AHelperThatStopsReadingWhileViewersStayIsAPipeFailureAndIsReplaced) {
  ScreenSessionParams params;
  params.relaunch_base = std::chrono::milliseconds(20);
  params.helper_end_grace = std::chrono::milliseconds(200);
  params.helper_write_stall = std::chrono::milliseconds(300);
  auto handle = start(params);
  auto [viewer, inbox] = watching(*handle, "kim");
  ASSERT_TRUE(vtest::eventually([&] { return !inbox.of<video::VideoFrame>().empty(); }));
  const pid_t group = read_pid(pid_file);

  viewer->clipboard(MIB_OF_TEXT);
  ASSERT_TRUE(vtest::eventually([&] { return !inbox.of<video::Unavailable>().empty(); }));
  EXPECT_EQ(inbox.of<video::Unavailable>(),
            (std::vector{video::Unavailable{proto::ScreenUnavailable::HelperFailed,
                                            "도우미 파이프 쓰기: 도우미가 300 ms 동안 파이프를 읽지 않음"}}));
  EXPECT_TRUE(vtest::eventually([&] { return platform::count_group_members(group) == 0; }));
  ASSERT_TRUE(vtest::eventually([&] { return inbox.of<video::StreamStart>().size() == 2; })) << "a new helper";
  EXPECT_EQ(live_helpers(), 1);
  viewer->release();
}

}  // namespace
}  // namespace agent::helper_link
