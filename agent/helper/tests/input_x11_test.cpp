// The input thread on an Xvfb of its own, checked with xdotool and xinput: where the pointer lands, the key,
// button and wheel details that arrive from the XTest devices, what is let go at the end (and at the start,
// after a helper that was killed), and the lock, also across a connection the server ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "desktop_events.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/x_checks.hpp"
#include "x11/input_lock_xi2.hpp"
#include "x11/input_xtest.hpp"
#include "x11/x_connection.hpp"
#include "x_clients.hpp"

namespace helper::x11 {
namespace {

using namespace proto::input;

// The id `xinput list` gives a device.
int device_id(const std::string& name) {
  const auto out = vtest::run_process({"xinput", "list", "--id-only", name}).out;
  return out.empty() ? -1 : std::stoi(out);
}

class InputX11Test : public ::testing::Test {
 protected:
  explicit InputX11Test(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-noreset",    "-nolisten",
                                  "tcp",  "-screen",    "0", "3840x1080x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    xvfb = std::make_unique<vtest::Child>(argv);
  }
  void SetUp() override {
    const auto display = vtest::use_xvfb_display(*xvfb);
    ASSERT_TRUE(display) << display.error();
    prepare_xlib();
    start();
  }
  void TearDown() override { input.reset(); }
  void start() {
    auto started = start_x11_input(rect, events.sink());
    ASSERT_TRUE(started) << started.error();
    input = std::move(*started);
  }
  bool lock(bool on) { return events.lock(*input, on); }
  // Everything queued before it has been handled and flushed.
  void settle() { (void)lock(false); }
  void move(std::uint16_t x, std::uint16_t y) {
    input->send_input_event(MouseMove{x, y});
    settle();
  }
  void tap(Key key) {
    key.down = true;
    input->send_input_event(key);
    key.down = false;
    input->send_input_event(key);
  }

  std::unique_ptr<vtest::Child> xvfb;
  std::shared_ptr<MonitorRectCell> rect = std::make_shared<MonitorRectCell>();
  testing::DesktopEventLog events;
  std::unique_ptr<InputInjector> input;
};

TEST_F(InputX11Test, ThePointerLandsOnThePublishedMonitorElseOnThePrimaryElseOnTheScreen) {
  move(65535, 65535);
  EXPECT_TRUE(vtest::eventually([&] { return vtest::pointer_location() == "3839,1079"; })) << "nothing published";

  struct Case {
    std::optional<DesktopRect> rect;
    std::uint16_t x, y;
    std::string at;
  };
  const Case cases[] = {
      {DesktopRect{1920, 0, 3840, 1080}, 0, 0, "1920,0"},
      {DesktopRect{1920, 0, 3840, 1080}, 65535, 65535, "3839,1079"},
      {std::nullopt, 0, 0, "0,0"},
      {std::nullopt, 65535, 65535, "1919,1079"},
      {std::nullopt, 32768, 32768, "959,539"},
  };
  for (const auto& c : cases) {
    rect->publish_monitor_rect(c.rect, DesktopRect{0, 0, 1920, 1080});
    move(c.x, c.y);
    std::string at;
    EXPECT_TRUE(vtest::eventually([&] { return (at = vtest::pointer_location()) == c.at; })) << at << " for " << c.x;
  }
}

TEST_F(InputX11Test, KeysButtonsAndTheWheelArriveFromTheXTestDevices) {
  vtest::Child probe({"stdbuf", "-oL", "xinput", "test-xi2", "--root"});
  // The probe prints nothing before it listens: move until it reports motion.
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    input->send_input_event(MouseMove{std::uint16_t(i % 2 ? 1000 : 2000), 1000});
    listening = probe.wait_for_line("EVENT type 6 (Motion)", std::chrono::milliseconds(100)).has_value();
  }
  ASSERT_TRUE(listening);

  tap({0x1E, false, 0x41});  // a
  tap({0x38, true, 0xA5});   // right Alt
  tap({0x45, true, 0x90});   // NumLock with the extended flag
  tap({0x00, false, 0x13});  // Pause
  tap({0x38, true, 0x15});   // Hangul
  tap({0x00, false, 0x19});  // Hanja
  for (auto b : {proto::PointerButton::X1, proto::PointerButton::X2}) {
    input->send_input_event(MouseButton{b, true});
    input->send_input_event(MouseButton{b, false});
  }
  input->send_input_event(Wheel{120, false});
  input->send_input_event(Wheel{-120, false});
  input->send_input_event(Wheel{-120, true});
  input->send_input_event(Wheel{120, true});
  for (int i = 0; i < 4; ++i) input->send_input_event(Wheel{30, false});
  input->send_input_event(ReleaseAll{});
  input->send_input_event(CtrlAltDel{});
  tap({0x30, false, 0x42});  // b, the end mark
  // The end mark shows six times: raw, from the slave and from the master, pressed and released.
  for (int seen = 0; seen < 6; ++seen) ASSERT_TRUE(probe.wait_for_line("    detail: 56"));
  probe.terminate();
  const auto out = probe.finish();

  const int kbd = device_id("Virtual core XTEST keyboard");
  const int ptr = device_id("Virtual core XTEST pointer");
  std::vector<vtest::XiEvent> expected;
  for (int k : {38, 108, 77, 127, 130, 131}) {
    expected.push_back({"KeyPress", k, kbd});
    expected.push_back({"KeyRelease", k, kbd});
  }
  for (int b : {8, 9, 4, 5, 6, 7, 4}) {
    expected.push_back({"ButtonPress", b, ptr});
    expected.push_back({"ButtonRelease", b, ptr});
  }
  expected.push_back({"KeyPress", 56, kbd});
  expected.push_back({"KeyRelease", 56, kbd});
  EXPECT_EQ(vtest::xi2_key_and_button_events(out), expected) << "ReleaseAll and CtrlAltDel add nothing";
}

TEST_F(InputX11Test, WhatTheViewersHeldIsLetGoWhenTheThreadEnds) {
  input->send_input_event(Key{0x1D, false, 0xA2, true});  // left Ctrl
  input->send_input_event(MouseButton{proto::PointerButton::Left, true});
  settle();
  auto state = [] { return vtest::run_process({"xinput", "query-state", "Virtual core XTEST keyboard"}).out; };
  auto buttons = [] { return vtest::run_process({"xinput", "query-state", "Virtual core XTEST pointer"}).out; };
  ASSERT_NE(state().find("key[37]=down"), std::string::npos);
  ASSERT_NE(buttons().find("button[1]=down"), std::string::npos);
  input.reset();
  EXPECT_NE(state().find("key[37]=up"), std::string::npos);
  EXPECT_NE(buttons().find("button[1]=up"), std::string::npos);
}

TEST_F(InputX11Test, TheLockFloatsTheLocalDevicesWhileXTestStillArrives) {
  ASSERT_EQ(vtest::xinput_attachment("Xvfb mouse"), "slave  pointer");
  ASSERT_TRUE(lock(true));
  EXPECT_EQ(vtest::xinput_attachment("Xvfb mouse"), "floating slave");
  EXPECT_EQ(vtest::xinput_attachment("Xvfb keyboard"), "floating slave");
  EXPECT_EQ(vtest::xinput_attachment("Virtual core XTEST pointer"), "slave  pointer");
  EXPECT_EQ(vtest::xinput_attachment("Virtual core XTEST keyboard"), "slave  keyboard");
  input->send_input_event(MouseMove{0, 0});
  EXPECT_TRUE(vtest::eventually([&] { return vtest::pointer_location() == "0,0"; })) << "XTest input passes the lock";

  // Another client cannot take what we hold.
  auto other = XThreadConnection::open();
  ASSERT_TRUE(other);
  XiLock second;
  ASSERT_TRUE(second.watch((*other)->display()));
  EXPECT_FALSE(second.grab_all((*other)->display()));

  EXPECT_FALSE(lock(false));
  EXPECT_EQ(vtest::xinput_attachment("Xvfb mouse"), "slave  pointer");
  EXPECT_EQ(vtest::xinput_attachment("Xvfb keyboard"), "slave  keyboard");
}

TEST_F(InputX11Test, ADeviceGrabbedByAnotherClientRefusesTheLock) {
  auto other = XThreadConnection::open();
  ASSERT_TRUE(other);
  XiLock first;
  ASSERT_TRUE(first.watch((*other)->display()));
  ASSERT_TRUE(first.grab_all((*other)->display()));
  EXPECT_FALSE(lock(true));
  first.release((*other)->display());
  EXPECT_TRUE(vtest::eventually([&] { return lock(true); })) << "free again";
  EXPECT_EQ(vtest::xinput_attachment("Xvfb keyboard"), "floating slave");
}

TEST_F(InputX11Test, AHolderKilledOutrightGivesTheDevicesBack) {
  vtest::Child holder({INPUT_LOCK_HOLDER});
  ASSERT_EQ(holder.wait_for_line("locked"), "locked 1");
  EXPECT_EQ(vtest::xinput_attachment("Xvfb mouse"), "floating slave");
  EXPECT_FALSE(lock(true)) << "held by the other process";
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  holder.finish();
  EXPECT_TRUE(vtest::eventually([] { return vtest::xinput_attachment("Xvfb mouse") == "slave  pointer"; }));
  EXPECT_EQ(vtest::xinput_attachment("Xvfb keyboard"), "slave  keyboard");
  EXPECT_TRUE(lock(true));
}

TEST_F(InputX11Test, AConnectionTheServerEndedIsMadeAgainWithTheLock) {
  ASSERT_TRUE(lock(true));
  for (int kill = 0; kill < 3; ++kill) {
    ASSERT_EQ(test::kill_x_clients_of(::getpid()), 1) << "the input thread's connection";
    // The server gives the devices back with the connection; the thread takes them again on a new one.
    EXPECT_TRUE(vtest::eventually([] { return vtest::xinput_attachment("Xvfb keyboard") == "floating slave"; }))
        << "after kill " << kill;
    EXPECT_TRUE(vtest::eventually([] { return vtest::xinput_attachment("Xvfb mouse") == "floating slave"; }));
  }
  EXPECT_TRUE(events.empty()) << "still locked: nothing to tell";
  input->send_input_event(MouseMove{0, 0});
  EXPECT_TRUE(vtest::eventually([&] { return vtest::pointer_location() == "0,0"; })) << "input still flows";
  EXPECT_FALSE(lock(false));
  EXPECT_EQ(vtest::xinput_attachment("Xvfb keyboard"), "slave  keyboard");
}

TEST_F(InputX11Test, WhatAKilledHelperLeftPressedIsLetGoByTheNextOne) {
  auto key = [] { return vtest::run_process({"xinput", "query-state", "Virtual core XTEST keyboard"}).out; };
  auto button = [] { return vtest::run_process({"xinput", "query-state", "Virtual core XTEST pointer"}).out; };
  input.reset();
  vtest::Child holder({INPUT_LOCK_HOLDER, "hold"});
  ASSERT_EQ(holder.wait_for_line("held"), "held");
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  holder.finish();
  ASSERT_NE(key().find("key[50]=down"), std::string::npos) << "left Shift stays down after the kill";
  ASSERT_NE(button().find("button[1]=down"), std::string::npos);
  start();
  EXPECT_TRUE(vtest::eventually([&] { return key().find("key[50]=up") != std::string::npos; })) << key();
  EXPECT_TRUE(vtest::eventually([&] { return button().find("button[1]=up") != std::string::npos; })) << button();
}

class InputWithoutXTest : public InputX11Test {
 protected:
  InputWithoutXTest() : InputX11Test({"-extension", "XTEST"}) {}
};

TEST_F(InputWithoutXTest, EventsAreDroppedAndTheThreadGoesOn) {
  input->send_input_event(MouseMove{65535, 65535});
  input->send_input_event(Key{0x1E, false, 0x41, true});
  EXPECT_TRUE(lock(true)) << "the lock needs no XTest";
  EXPECT_FALSE(lock(false));
}

}  // namespace
}  // namespace helper::x11
