// Takes the input lock on $DISPLAY through the helper's input thread, prints "locked 1" (or "locked 0"), and
// holds it until its standard input closes or it is killed.

#include <unistd.h>

#include <cstdio>

#include "x11/input_xtest.hpp"
#include "x11/x_connection.hpp"

int main() {
  helper::x11::prepare_xlib();
  auto input = helper::x11::start_x11_input(std::make_shared<helper::MonitorRectCell>());
  std::printf("locked %d\n", input->request_input_lock(true) ? 1 : 0);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
