// vantreska-viewer: the stand-in viewer as a program.
//
//   vantreska-viewer --relay HOST:PORT --fingerprint FP (--number N | --device ID) --name NAME
//                    [--wait-ms N] COMMAND
//
// Commands:
//   hello   ask for the PC, log in to its agent through the bridge, print the agent's name
//
// Exit codes: 0 done, 1 the request or the log-in failed, 2 a wrong command line.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/overload.hpp"
#include "peers/command_line.hpp"
#include "peers/viewer.hpp"
#include "runtime/runtime.hpp"

namespace {

int fail(std::string_view what) {
  std::cerr << "vantreska-viewer: " << what << "\n";
  return 1;
}

// Waits for the bridge, showing what the PC's side says meanwhile.
std::optional<peers::BridgeInfo> wait_for_bridge(peers::ViewerRequest& request, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      fail("no answer in time");
      return std::nullopt;
    }
    auto ev = request.next_event(left);
    if (!ev) continue;
    bool done = false;
    std::optional<peers::BridgeInfo> bridge;
    // What the PC's side says is shown with its control characters escaped.
    std::visit(
        base::Overload{
            [&](peers::event::Bridged& e) {
              bridge = std::move(e.bridge);
              done = true;
            },
            [](const peers::event::Notice& e) { std::cerr << "notice: " << peers::terminal_text(e.text) << "\n"; },
            [](const peers::event::Chat& e) { std::cerr << "chat: " << peers::terminal_text(e.text) << "\n"; },
            [&](const peers::event::Denied& e) {
              fail(peers::deny_reason_text(e.reason));
              done = true;
            },
            [&](const peers::event::Gone&) {
              fail("the relay ended the request");
              done = true;
            },
            [&](const peers::event::Closed&) {
              fail("the relay ended the request");
              done = true;
            },
            [](const peers::event::VoiceOpened&) {},
            [](const peers::event::VoiceEnded&) {},
        },
        *ev);
    if (done) return bridge;
  }
}

}  // namespace

int main(int argc, char** argv) {
  rt::ignore_sigpipe();
  peers::RelayAccess relay;
  std::optional<std::string> number;
  std::optional<std::string> device;
  std::string name;
  std::string command;
  unsigned long wait_ms = 300'000;

  CLI::App app("The stand-in viewer: asks the relay for a PC and talks to its agent.", "vantreska-viewer");
  app.add_option("--relay", relay.relay, "the relay's HOST:PORT")->required();
  app.add_option("--fingerprint", relay.fingerprint, "the relay certificate's fingerprint")->required();
  auto* number_option = app.add_option("--number", number, "a waiting PC's support number");
  auto* device_option = app.add_option("--device", device, "a registered PC's device id");
  number_option->excludes(device_option);
  app.add_option("--name", name, "the name the PC shows")->required();
  app.add_option("--wait-ms", wait_ms, "how long to wait for the PC to answer")
      ->check(peers::POSITIVE_MS)
      ->capture_default_str();
  app.add_option("command", command, "hello: log in to the agent and print its name")
      ->required()
      ->check(CLI::IsMember({"hello"}));
  if (auto done = peers::parse_command_line(app, argc, argv)) return *done;
  if (!number && !device) return peers::usage_error(app, "--number or --device is required");
  peers::Target target =
      number ? peers::Target(peers::target::Number{*number}) : peers::Target(peers::target::Device{*device});
  const std::chrono::milliseconds wait(wait_ms);

  auto request = peers::ViewerRequest::connect(relay, std::move(target), name);
  if (!request) return fail(request.error().text);
  auto bridge = wait_for_bridge(*request, wait);
  if (!bridge) return 1;
  auto agent = peers::AgentSession::open(*bridge, name);
  if (!agent) return fail(agent.error().text);
  std::cout << agent->agent_name() << std::endl;
  agent->shutdown_send();
  request->leave();
  return 0;
}
