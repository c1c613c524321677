#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fd_write.hpp"
#include "platform/console_message.hpp"
#include "platform/console_user.hpp"
#include "platform/process.hpp"

namespace platform {

std::string zenity_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// Keeps reading what the box writes until it ends, so a warning it prints never meets a closed pipe, and
// then lets the child's lease reap it.
void drain_until_closed(SpawnedProcess child) {
  OwnedFd out = child.take_stdout();
  OwnedFd err = child.take_stderr();
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      const ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fd.fd = -1;
    }
  }
}

class DesktopConsoleMessenger final : public ConsoleMessenger {
 public:
  void show(std::string_view title, std::string_view text) override {
    const auto program = installed_message_box_program();
    if (!program) return;
    // Looked up for every box: the console changes hands while the host runs.
    const auto session = console_locator(default_console_display())->active_session();
    if (!session) return;
    (void)spawn_message_box(*session, message_box_command(*program, title, text));
  }
};

}  // namespace

MessageBoxCommand message_box_command(MessageBoxProgram program, std::string_view title, std::string_view text) {
  switch (program) {
    case MessageBoxProgram::Zenity:
      // The --name=value forms keep a value that starts with "-" from being read as an option.
      return MessageBoxCommand{
          std::string(ZENITY_PATH),
          {"zenity", "--info", "--no-markup", "--title=" + std::string(title), "--text=" + zenity_text(text)},
          ""};
    case MessageBoxProgram::Xmessage:
      // xmessage would read a text argument that starts with "-" as an option: the text goes on stdin.
      return MessageBoxCommand{std::string(XMESSAGE_PATH),
                               {"xmessage", "-title", std::string(title), "-center", "-file", "-"},
                               std::string(text)};
  }
  return {};
}

std::optional<MessageBoxProgram> installed_message_box_program() {
  if (::access(std::string(ZENITY_PATH).c_str(), X_OK) == 0) return MessageBoxProgram::Zenity;
  if (::access(std::string(XMESSAGE_PATH).c_str(), X_OK) == 0) return MessageBoxProgram::Xmessage;
  return std::nullopt;
}

base::Result<pid_t> spawn_message_box(const ConsoleSession& session, const MessageBoxCommand& command) {
  auto inputs = agent_environment_inputs();
  // The texts are UTF-8 whatever locale the host runs with.
  if (!inputs.lang) inputs.lang = "C.UTF-8";
  auto request = console_user_request(session, command.program.string(), command.argv, inputs);
  if (!request) return std::unexpected(request.error());
  // Only root can change users; anyone else shows the box as itself.
  if (::geteuid() != 0) request->user.reset();
  auto child = spawn_process(*request);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid();

  // The text is far smaller than a pipe's buffer, so this never waits for the box.
  OwnedFd input = child->take_stdin();
  (void)base::write_all(input.get(), command.input);  // a box that has gone reads nothing more
  input.reset();
  std::thread(drain_until_closed, std::move(*child)).detach();
  return pid;
}

ConsoleMessenger& desktop_console_messenger() {
  static DesktopConsoleMessenger messenger;
  return messenger;
}

}  // namespace platform
