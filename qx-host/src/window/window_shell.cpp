#include "window/window_shell.hpp"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "texts.hpp"
#include "window/input_queue.hpp"
#include "window/window_fonts.hpp"

// GLFW's own accessor for its X connection; its native header would also want the XRandR headers.
extern "C" Display* glfwGetX11Display(void);

namespace qx_host::window {

namespace {

// An end signal only marks the request and wakes the event wait; the close itself runs on the main
// thread. The eventfd is made once and never closed, so a late signal never writes to a reused fd.
volatile sig_atomic_t end_signalled = 0;
int end_signal_fd = -1;

void on_end_signal(int) {
  const int saved = errno;
  end_signalled = 1;
  (void)::eventfd_write(end_signal_fd, 1);
  errno = saved;
}

bool watch_end_signals() {
  if (end_signal_fd < 0) end_signal_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (end_signal_fd < 0) return false;
  struct sigaction action{};
  action.sa_handler = on_end_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

std::function<void()>& display_lost_words() {
  static std::function<void()> words;
  return words;
}

// Xlib's I/O error handler may not return; this one closes as a close would and ends the process.
int on_display_lost(Display*) {
  if (auto& words = display_lost_words()) words();
  std::fflush(nullptr);
  ::_exit(0);
}

std::string glfw_error_text() {
  const char* description = nullptr;
  const int code = glfwGetError(&description);
  if (code == GLFW_NO_ERROR) return "GLFW error";
  return description ? std::string(description) : "GLFW error " + std::to_string(code);
}

class GlfwCommands : public WindowCommands {
 public:
  explicit GlfwCommands(GLFWwindow* window) : window_(window) {}
  void run(const WindowCommand& command) override {
    struct Run {
      GLFWwindow* w;
      void operator()(const command::Close&) const { glfwSetWindowShouldClose(w, GLFW_TRUE); }
      void operator()(const command::Restore&) const {
        if (glfwGetWindowAttrib(w, GLFW_ICONIFIED)) glfwRestoreWindow(w);
      }
      void operator()(const command::Focus&) const { glfwFocusWindow(w); }
      // GLFW knows one kind of attention request, the informational one.
      void operator()(const command::Attention&) const { glfwRequestWindowAttention(w); }
      void operator()(const command::Resize& r) const {
        float sx = 1, sy = 1;
        glfwGetWindowContentScale(w, &sx, &sy);
        glfwSetWindowSize(w, static_cast<int>(r.size.width * sx), static_cast<int>(r.size.height * sy));
      }
    };
    std::visit(Run{window_}, command);
  }

 private:
  GLFWwindow* window_;
};

void centre(GLFWwindow* window) {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if (!mode) return;
  int w = 0, h = 0;
  glfwGetWindowSize(window, &w, &h);
  glfwSetWindowPos(window, (mode->width - w) / 2, (mode->height - h) / 2);
}

InputQueue& input_queue(GLFWwindow* window) { return *static_cast<InputQueue*>(glfwGetWindowUserPointer(window)); }

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  input_queue(window).push(KeyInput{key, scancode, action, mods});
}
void on_char(GLFWwindow* window, unsigned codepoint) { input_queue(window).push(CharInput{codepoint}); }

// Keys and characters reach the toolkit through the queue instead of straight from GLFW.
void hold_back_keys(GLFWwindow* window, InputQueue& queue) {
  glfwSetWindowUserPointer(window, &queue);
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
}

void feed_frame_input(GLFWwindow* window) {
  for (const Input& input : input_queue(window).take_frame()) {
    if (const auto* key = std::get_if<KeyInput>(&input)) {
      ImGui_ImplGlfw_KeyCallback(window, key->key, key->scancode, key->action, key->mods);
    } else {
      ImGui_ImplGlfw_CharCallback(window, std::get<CharInput>(input).codepoint);
    }
  }
}

void render(GLFWwindow* window, ShellApp& app, const Fonts& fonts, WindowCommands& commands) {
  feed_frame_input(window);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app.update(fonts, commands);
  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

}  // namespace

Notifier request_redraw_notifier(std::shared_ptr<ShellLife> life) {
  return [life = std::move(life)] {
    std::lock_guard lock(life->mutex);
    if (life->alive) (void)::eventfd_write(life->wake_fd, 1);
  };
}

namespace {

// glfwWaitEvents, woken also by the redraw notifier's eventfd. Only this thread uses the X connection,
// so what XPending has not queued is still on the socket for poll to see.
void wait_events(int wake_fd) {
  Display* display = glfwGetX11Display();
  while (XPending(display) == 0 && !end_signalled) {
    pollfd fds[3] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}, {end_signal_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      eventfd_t ignored = 0;
      (void)::eventfd_read(wake_fd, &ignored);
      break;
    }
  }
  glfwPollEvents();
}

bool should_close(GLFWwindow* window) { return glfwWindowShouldClose(window) || end_signalled; }

}  // namespace

void set_display_lost(std::function<void()> last_words) { display_lost_words() = std::move(last_words); }

TextResult<void> run_window_shell(const AppCreator& create) {
  if (!watch_end_signals()) return text_error(std::strerror(errno));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return text_error(std::strerror(errno));
  if (!glfwInit()) {
    ::close(wake_fd);
    return text_error(glfw_error_text());
  }
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);  // GLFW sets min = max size hints, so maximise is off
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  const std::string title(texts::APP_NAME);
  GLFWwindow* window = glfwCreateWindow(SHORT_SIZE.width, SHORT_SIZE.height, title.c_str(), nullptr, nullptr);
  if (!window) {
    std::string error = glfw_error_text();
    ::close(wake_fd);
    glfwTerminate();
    return text_error(std::move(error));
  }
  XSetIOErrorHandler(on_display_lost);
  centre(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is stored between runs
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  ImGui::StyleColorsLight();
  float scale = 1;
  glfwGetWindowContentScale(window, &scale, &scale);
  const Fonts fonts = load_fonts(io, scale);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  InputQueue queue(GLFW_REPEAT);
  hold_back_keys(window, queue);

  auto life = std::make_shared<ShellLife>();
  life->wake_fd = wake_fd;
  life->alive = true;
  GlfwCommands commands(window);
  {
    std::unique_ptr<ShellApp> app = create(ShellStart{life, request_redraw_notifier(life)});
    // Two frames per wake-up: ImGui applies focus and hover changes on the frame after they happen.
    render(window, *app, fonts, commands);
    while (!should_close(window)) {
      render(window, *app, fonts, commands);
      wait_events(life->wake_fd);
      render(window, *app, fonts, commands);
      // Input held back for later frames needs them now: no further window event may come.
      while (!queue.empty() && !should_close(window)) render(window, *app, fonts, commands);
    }
  }
  {
    std::lock_guard lock(life->mutex);
    life->alive = false;
    ::close(life->wake_fd);
    life->wake_fd = -1;
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace qx_host::window
