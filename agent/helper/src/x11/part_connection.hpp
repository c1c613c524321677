#pragma once

// How a part keeps an X connection of its own for as long as it runs: a client that kills the connection
// (xkill, xdotool windowkill) must not take the part away, so every loss gets a new connection and the part is
// set up on it again. Only a display that cannot be reached again ends the part, and then it says why.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "desktop.hpp"
#include "part_thread.hpp"
#include "x11/x_connection.hpp"

namespace helper::x11 {

// How one connection's session ended.
namespace session_end {
struct Stopped {};  // the handle went
struct Lost {};     // the connection went while the part ran on it
struct Failed {     // the part could not be set up on it
  std::string text;
};
}  // namespace session_end
using SessionEnd = std::variant<session_end::Stopped, session_end::Lost, session_end::Failed>;

// Runs `session(connection, report)` on one connection after another until the stop. The session sets the part
// up on its connection, reports the start (report.started(), which only the first says) and serves until the
// stop or the loss. The first connection's failure, to open or to set up, is the start error. Later failures
// count towards `timings.tries` in a row, after which the part ends with `on_gone` and the last reason.
template <class Command, class Session>
void keep_connected(Mailbox<Command>& mailbox, StartReport& report, const ReconnectTimings& timings,
                    const GoneCallback& on_gone, Session session) {
  int failures = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      const auto until = std::chrono::steady_clock::now() + timings.pause;
      while (!mailbox.stopping() && mailbox.wait(until) != Woke::Deadline) {
      }
    }
    if (mailbox.stopping()) return;
    std::optional<std::string> failed;
    if (auto opened = XThreadConnection::open(); !opened) {
      failed = std::move(opened.error());
    } else {
      auto end = session(**opened, report);
      if (std::holds_alternative<session_end::Stopped>(end)) return;
      if (auto* f = std::get_if<session_end::Failed>(&end)) failed = std::move(f->text);
    }
    if (!failed) {
      failures = 0;  // it ran: the count starts anew
      continue;
    }
    if (!report.reported()) return report.failed(std::move(*failed));
    if (++failures >= timings.tries) {
      if (on_gone) on_gone(std::move(*failed));
      return;
    }
  }
}

}  // namespace helper::x11
