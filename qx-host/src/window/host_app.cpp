#include "window/host_app.hpp"

#include <filesystem>
#include <thread>

#include "agent/helper_launcher.hpp"
#include "agent_bridge.hpp"
#include "host_loop.hpp"
#include "qx_host/elevated_restart.hpp"
#include "runtime/runtime.hpp"
#include "window/window_view.hpp"

namespace qx_host::window {

namespace {

// Blocks on the host loop until the token is cancelled, then drops the runtime and the shared state.
void gui_runtime_thread(std::unique_ptr<rt::Runtime> runtime, std::shared_ptr<HostShared> shared,
                        rt::CancellationToken token, std::promise<void> done) {
  runtime->block_on(run_host_loop(shared, token, runtime->handle()));
  runtime->shutdown(std::chrono::seconds(1));
  runtime.reset();  // unfinished tasks unwind here, releasing the agent
  shared.reset();
  done.set_value();
}

}  // namespace

HostApp::HostApp(std::variant<std::shared_ptr<HostShared>, std::string> start, rt::CancellationToken shutdown)
    : start_(std::move(start)), memory_(Clock::now()), shutdown_(std::move(shutdown)) {}

HostApp::~HostApp() { shutdown_.cancel(); }

void HostApp::update(const Fonts& fonts, WindowCommands& commands) {
  if (const auto* error = std::get_if<std::string>(&start_)) {
    (void)central_panel_ui(start_error_frame(*error), fonts, chat_input_);
    return;
  }
  const UiSnapshot snapshot = std::get<std::shared_ptr<HostShared>>(start_)->ui_snapshot();
  const Frame frame = host_frame(snapshot, Clock::now(), memory_);
  for (const WindowCommand& c : frame.commands) commands.run(c);
  ViewInput input = central_panel_ui(frame, fonts, chat_input_);
  if (input.clicked) act_on_click(frame, *input.clicked, *this);
  if (input.sent_chat) send_chat(std::move(*input.sent_chat));
}

void HostApp::answer_consent(bool accept) { std::get<std::shared_ptr<HostShared>>(start_)->answer_consent(accept); }
void HostApp::disconnect_all() { std::get<std::shared_ptr<HostShared>>(start_)->disconnect_all(); }
void HostApp::stop_all_voice() { std::get<std::shared_ptr<HostShared>>(start_)->stop_all_voice(); }
void HostApp::send_chat(std::string text) { std::get<std::shared_ptr<HostShared>>(start_)->send_chat(text); }

std::unique_ptr<ShellApp> create_app(const ShellStart& shell, AppInput input, AppExit& exit) {
  rt::CancellationToken shutdown;
  if (!input.config) return std::make_unique<HostApp>(std::move(input.config.error()), shutdown);
  auto exe = own_executable();
  if (!exe) return std::make_unique<HostApp>(exe.error().text, shutdown);
  std::error_code no_temp;
  if (const auto temp = std::filesystem::temp_directory_path(no_temp); !no_temp) remove_abandoned_agent_dirs(temp);
  // The helper is this program again, as the same user in the same desktop session.
  auto launcher = std::make_shared<agent::ChildLauncher>(exe->string());
  auto shared = new_host_shared(std::move(*input.config), std::move(input.mode), std::move(launcher), shell.redraw);
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .thread_name = "qx-host"});
  } catch (const std::exception& e) {
    return std::make_unique<HostApp>(std::string(e.what()), shutdown);
  }
  std::promise<void> done;
  exit.shared = shared;
  exit.loop_done = done.get_future().share();
  std::thread(gui_runtime_thread, std::move(runtime), shared, shutdown, std::move(done)).detach();
  set_display_lost([&exit, shutdown] {
    shutdown.cancel();
    finish_host(exit, CLOSE_WAIT);
  });
  return std::make_unique<HostApp>(std::move(shared), shutdown);
}

void finish_host(const AppExit& exit, std::chrono::milliseconds limit) {
  if (!exit.shared || !exit.loop_done.valid()) return;
  if (exit.loop_done.wait_for(limit) != std::future_status::ready) return;
  // Only this thread is left: the runtime is gone, nobody else touches the agent slot.
  if (auto agent = exit.shared->agent.instance.lock()) {
    std::error_code ignored;
    std::filesystem::remove_all(agent->temp_dir.path(), ignored);
  }
}

}  // namespace qx_host::window
