#pragma once

// Other X clients as a test sees them: the connections of a process, ended from the server's side as `xkill`
// does.

#include <sys/types.h>

#include <string>

#include "testing/child.hpp"

namespace helper::x11::test {

// Ends every connection process `pid` holds to $DISPLAY (found through the X-Resource extension); the number
// ended, -1 when that could not be asked.
inline int kill_x_clients_of(pid_t pid) {
  static constexpr std::string_view SCRIPT = R"(
import sys
from Xlib import display
from Xlib.ext import res
from Xlib.protocol import request
d = display.Display()
pid = int(sys.argv[1])
found = d.res_query_client_ids([{'client': 0, 'mask': res.LocalClientPIDMask}])
ended = 0
for each in found.ids:
    if each.spec.client != 0 and list(each.value) == [pid]:
        request.KillClient(display=d.display, resource=each.spec.client)
        ended += 1
d.sync()
print(ended)
)";
  const auto out = vtest::run_python(SCRIPT, {std::to_string(pid)});
  if (out.exit_code != 0 || out.out.empty()) return -1;
  return std::stoi(out.out);
}

}  // namespace helper::x11::test
