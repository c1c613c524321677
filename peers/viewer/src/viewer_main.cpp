// vantreska-viewer: the stand-in viewer as a program.
//
//   vantreska-viewer --relay HOST:PORT --fingerprint FP (--number N | --device ID) --name NAME
//                    [--wait-ms N] COMMAND
//
// Commands:
//   hello   ask for the PC, log in to its agent through the bridge, print the agent's name
//
// Exit codes: 0 done, 1 the request or the log-in failed, 2 a wrong command line.

#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "peers/viewer.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: vantreska-viewer --relay HOST:PORT --fingerprint FP (--number N | --device ID) --name NAME\n"
    "                        [--wait-ms N] hello\n";

int usage_error(std::string_view what) {
  std::cerr << "vantreska-viewer: " << what << "\n" << USAGE;
  return 2;
}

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
    if (auto* bridged = std::get_if<peers::event::Bridged>(&*ev)) return std::move(bridged->bridge);
    if (auto* notice = std::get_if<peers::event::Notice>(&*ev)) std::cerr << "notice: " << notice->text << "\n";
    if (auto* chat = std::get_if<peers::event::Chat>(&*ev)) std::cerr << "chat: " << chat->text << "\n";
    if (auto* denied = std::get_if<peers::event::Denied>(&*ev)) {
      fail(peers::deny_reason_text(denied->reason));
      return std::nullopt;
    }
    if (std::holds_alternative<peers::event::Gone>(*ev) || std::holds_alternative<peers::event::Closed>(*ev)) {
      fail("the relay ended the request");
      return std::nullopt;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  rt::ignore_sigpipe();
  peers::RelayAccess relay;
  std::optional<peers::Target> target;
  std::optional<std::string> name;
  std::optional<std::string> command;
  std::chrono::milliseconds wait{300'000};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << USAGE;
      return 0;
    }
    if (!arg.starts_with("--")) {
      if (command) return usage_error("one command only");
      command = std::string(arg);
      continue;
    }
    if (i + 1 >= argc) return usage_error("incomplete option " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--relay") {
      relay.relay = value;
    } else if (arg == "--fingerprint") {
      relay.fingerprint = value;
    } else if (arg == "--number" || arg == "--device") {
      if (target) return usage_error("--number and --device exclude each other");
      target =
          arg == "--number" ? peers::Target(peers::target::Number{value}) : peers::Target(peers::target::Device{value});
    } else if (arg == "--name") {
      name = value;
    } else if (arg == "--wait-ms") {
      unsigned long ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || ms == 0)
        return usage_error("--wait-ms needs a positive number");
      wait = std::chrono::milliseconds(ms);
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (relay.relay.empty() || relay.fingerprint.empty() || !target || !name) return usage_error("missing options");
  if (command != "hello") return usage_error(command ? "unknown command " + *command : "no command");

  auto request = peers::ViewerRequest::connect(relay, std::move(*target), *name);
  if (!request) return fail(request.error().text);
  auto bridge = wait_for_bridge(*request, wait);
  if (!bridge) return 1;
  auto agent = peers::AgentSession::open(*bridge, *name);
  if (!agent) return fail(agent.error().text);
  std::cout << agent->agent_name() << std::endl;
  agent->shutdown_send();
  request->leave();
  return 0;
}
