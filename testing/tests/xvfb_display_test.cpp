#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/child.hpp"

namespace vtest {
namespace {

using namespace std::chrono_literals;

// Stand-ins for an X server, each printing as one would; the display comes on a line of its own. Where the
// stand-in keeps running, the wait ends at `limit`, after `seen` (when given) has been printed.
TEST(XvfbDisplay, SaysWhatTheServerDidWhenItNamesNoDisplay) {
  struct Case {
    std::string script;
    std::string want;  // "display :N", or "no display: " and why
    std::chrono::milliseconds limit = 20s;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"echo 7", "display :7"},
      {"echo '_XSERVTransmkdir: Owner of /tmp/.X11-unix should be set to root'; echo 12; exec sleep 30", "display :12"},
      // More warnings than a keymap compiler usually prints come before the display.
      {"i=0; while [ $i -lt 80 ]; do echo \"> Warning: Could not resolve keysym $i\"; i=$((i+1)); done; echo 3",
       "display :3"},
      {"exit 3", "no display: Xvfb ended with exit status 3 before it named a display, printing nothing"},
      {"echo '(EE) Server is already active for display 0'; exit 1",
       "no display: Xvfb ended with exit status 1 before it named a display, printing: (EE) Server is already "
       "active for display 0"},
      {"kill -9 $$", "no display: Xvfb ended with signal 9 before it named a display, printing nothing"},
      {"exec sleep 30", "no display: Xvfb printed nothing in 300 ms", 300ms},
      {"echo 'Xvfb: no screen'; echo 'still starting'; exec sleep 30",
       "no display: Xvfb printed no display in 300 ms, only: Xvfb: no screen\nstill starting", 300ms, "still starting"},
  };
  for (const auto& c : cases) {
    Child server({"sh", "-c", c.script});
    if (!c.seen.empty()) {
      ASSERT_TRUE(server.wait_for_line(c.seen)) << c.script;
    }
    const auto display = xvfb_display(server, c.limit);
    EXPECT_EQ(display ? "display " + *display : "no display: " + display.error(), c.want) << c.script;
  }
}

}  // namespace
}  // namespace vtest
