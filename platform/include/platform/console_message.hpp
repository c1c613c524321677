#pragma once

// A message box for the person at the console: the console user's X session shows it with zenity (else
// xmessage), run as that user. The text goes to the program as one argument or on its standard input,
// never through a shell.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace platform {

// Who sits at the console and where their display is.
struct ConsoleUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::filesystem::path home;
  std::string display;  // ":0"
  std::optional<std::filesystem::path> xauthority;
};

enum class MessageBoxProgram { Zenity, Xmessage };

struct MessageBoxCommand {
  std::filesystem::path program;
  std::vector<std::string> argv;  // argv[0] included
  std::string input;              // written to its standard input
  bool operator==(const MessageBoxCommand&) const = default;
};

inline constexpr std::string_view ZENITY_PATH = "/usr/bin/zenity";
inline constexpr std::string_view XMESSAGE_PATH = "/usr/bin/xmessage";

// The command that shows `text` under `title` with `program`, the text exactly as given.
MessageBoxCommand message_box_command(MessageBoxProgram program, std::string_view title, std::string_view text);
// The installed program to use: zenity when present, else xmessage.
std::optional<MessageBoxProgram> installed_message_box_program();

// The user of logind's active session on seat0 with its display; without logind, the owner of the
// lowest-numbered X server socket. `run` is logind's state folder (/run/systemd), `x11_sockets` the X
// socket folder (/tmp/.X11-unix).
std::optional<ConsoleUser> active_console_user(const std::filesystem::path& run = "/run/systemd",
                                               const std::filesystem::path& x11_sockets = "/tmp/.X11-unix");

// Starts `command` for `user` (as that user when this process is root), detached: the box stays up
// without anybody waiting for it, and the process is reaped when it ends. Returns its pid.
[[nodiscard]] base::Result<pid_t> spawn_message_box(const ConsoleUser& user, const MessageBoxCommand& command);

class ConsoleMessenger {
 public:
  virtual ~ConsoleMessenger() = default;
  // Shows the box and returns without waiting for it; every failure is ignored.
  virtual void show(std::string_view title, std::string_view text) = 0;
};

// The console of this machine.
ConsoleMessenger& desktop_console_messenger();

}  // namespace platform
