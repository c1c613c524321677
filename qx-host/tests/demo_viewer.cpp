// A viewer for the demonstration and the window's tests: asks the relay for a PC by its number, logs in
// to the agent through the bridge, writes one chat line and prints what the PC says until the PC ends
// the session or --stay-ms passes.
//
//   vantreska-demo-viewer --relay HOST:PORT --fingerprint FP --number N --name NAME --chat TEXT
//                         [--stay-ms N]
//
// Prints "bridged", "logged in to <agent>" and "chat: <text>" lines on standard output. Exit codes: 0
// done, 1 the request or the log-in failed, 2 a wrong command line.

#include <charconv>
#include <iostream>
#include <map>
#include <string>

#include "peers/viewer.hpp"
#include "runtime/runtime.hpp"

namespace {

int fail(std::string_view what) {
  std::cerr << "vantreska-demo-viewer: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  rt::ignore_sigpipe();
  std::map<std::string, std::string, std::less<>> opts{{"--stay-ms", "3000"}};
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  for (const char* needed : {"--relay", "--fingerprint", "--number", "--name", "--chat"}) {
    if (!opts.contains(needed)) {
      std::cerr << "vantreska-demo-viewer: missing " << needed << "\n";
      return 2;
    }
  }
  unsigned stay_ms = 0;
  const std::string& stay = opts["--stay-ms"];
  if (std::from_chars(stay.data(), stay.data() + stay.size(), stay_ms).ec != std::errc()) return 2;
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
    if (auto* chat = std::get_if<peers::event::Chat>(&*ev)) std::cout << "chat: " << chat->text << std::endl;
    if (std::holds_alternative<peers::event::Gone>(*ev) || std::holds_alternative<peers::event::Closed>(*ev)) break;
  }
  agent->shutdown_send();
  request->leave();
  return 0;
}
