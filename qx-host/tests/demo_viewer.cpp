// A viewer for the demonstration and the window's tests: asks the relay for a PC by its number, logs in
// to the agent through the bridge, writes one chat line and prints what the PC says until the PC ends
// the session or --stay-ms passes. With --watch-png, the first chat line from the PC makes it watch the
// screen for --watch-ms and save the last picture there.
//
//   vantreska-demo-viewer --relay HOST:PORT --fingerprint FP --number N --name NAME --chat TEXT
//                         [--stay-ms N] [--watch-png PATH [--watch-ms N]]
//
// Prints "bridged", "logged in to <agent>", "chat: <text>" and "watched: <what came>" lines on standard
// output. Exit codes: 0 done, 1 the request or the log-in failed, 2 a wrong command line.

#include <charconv>
#include <iostream>
#include <map>
#include <string>

#include "peers/viewer.hpp"
#include "peers/watch.hpp"
#include "runtime/runtime.hpp"

namespace {

int fail(std::string_view what) {
  std::cerr << "vantreska-demo-viewer: " << what << "\n";
  return 1;
}

bool parse_ms(const std::string& text, unsigned& ms) {
  return std::from_chars(text.data(), text.data() + text.size(), ms).ec == std::errc();
}

// One line on what the watch brought: the picture, or why there was none.
std::string watched(peers::AgentSession& agent, unsigned ms, const std::string& png) {
  auto report = peers::watch_screen(agent, {.duration = std::chrono::milliseconds(ms), .png_path = png});
  if (!report) return "failed, " + report.error().text;
  if (report->last_picture) {
    return std::to_string(report->last_picture->width) + "x" + std::to_string(report->last_picture->height) + ", " +
           std::to_string(report->frames) + " frames, " + png;
  }
  if (!report->unavailable.empty()) {
    const auto& u = report->unavailable.back();
    return "no picture, " + std::string(proto::screen_unavailable_name(u.reason)) + ": " +
           peers::terminal_text(u.message);
  }
  return "no picture";
}

}  // namespace

int main(int argc, char** argv) {
  rt::ignore_sigpipe();
  std::map<std::string, std::string, std::less<>> opts{{"--stay-ms", "3000"}, {"--watch-ms", "3000"}};
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  for (const char* needed : {"--relay", "--fingerprint", "--number", "--name", "--chat"}) {
    if (!opts.contains(needed)) {
      std::cerr << "vantreska-demo-viewer: missing " << needed << "\n";
      return 2;
    }
  }
  unsigned stay_ms = 0;
  unsigned watch_ms = 0;
  if (!parse_ms(opts["--stay-ms"], stay_ms) || !parse_ms(opts["--watch-ms"], watch_ms)) return 2;
  const auto watch_png = opts.find("--watch-png");
  bool watch_done = watch_png == opts.end();
  const std::string name = opts["--name"];

  auto request = peers::ViewerRequest::connect(peers::RelayAccess{opts["--relay"], opts["--fingerprint"]},
                                               peers::target::Number{opts["--number"]}, name);
  if (!request) return fail(request.error().text);
  auto bridged = request->wait_for<peers::event::Bridged>(std::chrono::minutes(5));
  if (!bridged) return fail("no bridge: the PC refused or did not answer");
  std::cout << "bridged" << std::endl;
  auto agent = peers::AgentSession::open(bridged->bridge, name);
  if (!agent) return fail(agent.error().text);
  std::cout << "logged in to " << agent->agent_name() << std::endl;
  if (auto sent = request->chat(opts["--chat"]); !sent) return fail(sent.error().text);

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stay_ms);
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto ev = request->next_event(left);
    if (!ev) continue;
    if (auto* chat = std::get_if<peers::event::Chat>(&*ev)) {
      std::cout << "chat: " << chat->text << std::endl;
      if (!watch_done) {
        watch_done = true;
        std::cout << "watched: " << watched(*agent, watch_ms, watch_png->second) << std::endl;
      }
    }
    if (std::holds_alternative<peers::event::Gone>(*ev) || std::holds_alternative<peers::event::Closed>(*ev)) break;
  }
  agent->shutdown_send();
  request->leave();
  return 0;
}
