#pragma once

// The native window through GLFW with Dear ImGui on OpenGL 3: one fixed-size window, redrawn on input
// and on redraw requests only (no timer), with the window commands the customer window sends.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host_shared.hpp"
#include "qx_host/text_result.hpp"
#include "window/window_model.hpp"

struct GLFWwindow;
struct ImFont;

namespace qx_host::window {

// Whether the shell still exists: the background thread is never joined, so a redraw request may come
// after the shell has gone; the shell clears `alive` under `mutex` before it closes `wake_fd`.
struct ShellLife {
  std::mutex mutex;
  bool alive = false;
  int wake_fd = -1;  // an eventfd the window's event wait also watches
};

// The closure that asks the shell for a new frame; callable from any thread, also after the shell.
// It never touches the X connection: a second thread flushing it reads the pending events into the
// client's queue, and the event wait of the main thread would then sleep on with them unseen.
Notifier request_redraw_notifier(std::shared_ptr<ShellLife> life);

// The fonts of one frame, by style.
struct Fonts {
  ImFont* regular_13 = nullptr;
  ImFont* regular_15 = nullptr;
  ImFont* regular_16 = nullptr;
  ImFont* semibold_22 = nullptr;
  ImFont* semibold_54 = nullptr;
  ImFont* for_text(const Text& text) const;
};

// What the shell runs each frame.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  // Draws one frame and sends its window commands to `commands`.
  virtual void update(const Fonts& fonts, class WindowCommands& commands) = 0;
};

class WindowCommands {
 public:
  virtual ~WindowCommands() = default;
  virtual void run(const WindowCommand& command) = 0;
};

struct ShellStart {
  std::shared_ptr<ShellLife> life;
  Notifier redraw;
};

using AppCreator = std::function<std::unique_ptr<ShellApp>(const ShellStart&)>;

// What runs on the main thread when the X connection breaks, in place of Xlib's exit: the program then
// ends with code 0, as after a close. Set once the app exists.
void set_display_lost(std::function<void()> last_words);

// Opens the window (title "Vantreska", 460 × 230, not resizable, centred, nothing saved), calls
// `create` once and runs frames until the window is closed, or SIGTERM, SIGHUP or SIGINT asks the
// program to end, which closes it the same way; the app is destroyed before it returns.
// An error when no window can be opened.
[[nodiscard]] TextResult<void> run_window_shell(const AppCreator& create);

}  // namespace qx_host::window
