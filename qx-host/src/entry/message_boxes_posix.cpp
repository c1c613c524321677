#include "entry/message_boxes_posix.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd_write.hpp"
#include "platform/console_message.hpp"
#include "texts.hpp"

namespace qx_host::entry {

namespace {

enum class Kind { Notice, Question, Error };

std::vector<std::string> box_argv(platform::MessageBoxProgram program, Kind kind, std::string_view text) {
  const std::string title(texts::APP_NAME);
  if (program == platform::MessageBoxProgram::Zenity) {
    const char* type = kind == Kind::Notice ? "--info" : kind == Kind::Question ? "--question" : "--error";
    return {"zenity", type, "--no-markup", "--title=" + title, "--text=" + platform::zenity_text(text)};
  }
  // xmessage would read a text that starts with "-" as an option: the text goes on standard input.
  return {"xmessage", "-title",
          title,      "-center",
          "-buttons", kind == Kind::Question ? "Yes:0,No:1" : "OK:0",
          "-default", kind == Kind::Question ? "No" : "OK",
          "-file",    "-"};
}

// The box's exit status, or nothing when no box could be shown.
std::optional<int> run_box(Kind kind, std::string_view text) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  const auto program = platform::installed_message_box_program();
  if (!program) return std::nullopt;
  const std::string path(*program == platform::MessageBoxProgram::Zenity ? platform::ZENITY_PATH
                                                                         : platform::XMESSAGE_PATH);
  const std::vector<std::string> args = box_argv(*program, kind, text);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(pipe_fds[0], STDIN_FILENO);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  if (*program == platform::MessageBoxProgram::Xmessage) {
    (void)base::write_all(pipe_fds[1], text);  // a box that has gone reads nothing more
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  return WEXITSTATUS(status);
}

void on_stderr(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace

void DesktopMessageBoxes::notice(std::string_view text) {
  if (!run_box(Kind::Notice, text)) on_stderr(text);
}

bool DesktopMessageBoxes::question(std::string_view text) {
  const auto answer = run_box(Kind::Question, text);
  if (!answer) on_stderr(text);
  return answer == 0;
}

void DesktopMessageBoxes::error(std::string_view text) {
  if (!run_box(Kind::Error, text)) on_stderr(text);
}

}  // namespace qx_host::entry
