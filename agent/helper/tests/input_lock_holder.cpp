// The helper's input thread in a process of its own, for the tests that kill it. With no argument it takes the
// input lock on $DISPLAY and prints "locked 1" (or "locked 0"); with "hold" it presses left Shift and the left
// mouse button as a viewer would and prints "held". Then it waits until its standard input closes or it is
// killed.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "desktop_events.hpp"
#include "x11/input_xtest.hpp"
#include "x11/x_connection.hpp"

int main(int argc, char** argv) {
  helper::x11::prepare_xlib();
  helper::testing::DesktopEventLog events;
  auto started = helper::x11::start_x11_input(std::make_shared<helper::MonitorRectCell>(), events.sink());
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& input = **started;
  if (argc > 1 && std::string_view(argv[1]) == "hold") {
    input.send_input_event(proto::input::Key{0x2A, false, 0xA0, true});  // left Shift
    input.send_input_event(proto::input::MouseButton{proto::PointerButton::Left, true});
    (void)events.lock(input, false);  // answered once both are in
    std::printf("held\n");
  } else {
    std::printf("locked %d\n", events.lock(input, true) ? 1 : 0);
  }
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
