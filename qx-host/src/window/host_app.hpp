#pragma once

// The window's app: builds the shared host state, runs the host loop on a background runtime, and per
// frame turns a snapshot into the model's frame, draws it and acts on what the customer did.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include "host_shared.hpp"
#include "qx_host/config.hpp"
#include "qx_host/text_result.hpp"
#include "runtime/cancellation.hpp"
#include "window/window_model.hpp"
#include "window/window_shell.hpp"

namespace qx_host::window {

// How long the close waits for the host loop before the agent folder is removed by hand.
inline constexpr std::chrono::seconds CLOSE_WAIT{2};

struct AppInput {
  TextResult<Config> config;
  HostMode mode;
};

// What outlives the app for the close path: the host loop's end, and the shared state to look at.
struct AppExit {
  std::shared_ptr<HostShared> shared;
  std::shared_future<void> loop_done;  // valid only when a loop was started
};

class HostApp : public ShellApp, WindowActions {
 public:
  HostApp(std::variant<std::shared_ptr<HostShared>, std::string> start, rt::CancellationToken shutdown);
  // Cancels the host's token first.
  ~HostApp() override;

  void update(const Fonts& fonts, WindowCommands& commands) override;

 private:
  void answer_consent(bool accept) override;
  void disconnect_all() override;
  void stop_all_voice() override;
  void send_chat(std::string text) override;

  std::string chat_input_;
  std::variant<std::shared_ptr<HostShared>, std::string> start_;
  WindowMemory memory_;
  rt::CancellationToken shutdown_;
};

// Builds the app for `input`; every failure becomes a start error inside it. `exit` learns how the
// background loop can be awaited on close, and must outlive the shell: a lost display closes through it.
// Agent folders left by earlier runs that are gone are removed first.
std::unique_ptr<ShellApp> create_app(const ShellStart& shell, AppInput input, AppExit& exit);

// On close, after the app has gone: waits up to `limit` for the host loop to end (its sessions drop
// the agent, which removes its folder), then removes an agent folder that is still there.
void finish_host(const AppExit& exit, std::chrono::milliseconds limit);

}  // namespace qx_host::window
