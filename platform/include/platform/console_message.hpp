#pragma once

// A message box for the person at the console: the console user's X session (console_user.hpp finds
// it) shows it with zenity (else xmessage), run as that user. The text goes to the program as one
// argument or on its standard input, never through a shell.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "platform/console_user.hpp"

namespace platform {

enum class MessageBoxProgram { Zenity, Xmessage };

struct MessageBoxCommand {
  std::filesystem::path program;
  std::vector<std::string> argv;  // argv[0] included
  std::string input;              // written to its standard input
  bool operator==(const MessageBoxCommand&) const = default;
};

inline constexpr std::string_view ZENITY_PATH = "/usr/bin/zenity";
inline constexpr std::string_view XMESSAGE_PATH = "/usr/bin/xmessage";

// zenity's --text undoes C escapes (\n, \t, \\), so every backslash is doubled to show the text as is.
std::string zenity_text(std::string_view text);
// The command that shows `text` under `title` with `program`, the text exactly as given.
MessageBoxCommand message_box_command(MessageBoxProgram program, std::string_view title, std::string_view text);
// The installed program to use: zenity when present, else xmessage.
std::optional<MessageBoxProgram> installed_message_box_program();

// Starts `command` for the session's user, detached: the box stays up without anybody waiting for it, and
// the process is reaped when it ends. A root process starts it as that user (console_user_request), any
// other as itself with that user's environment. Returns its pid; NotFound with NOBODY_AT_CONSOLE when
// nobody is logged on.
[[nodiscard]] base::Result<pid_t> spawn_message_box(const ConsoleSession& session, const MessageBoxCommand& command);

class ConsoleMessenger {
 public:
  virtual ~ConsoleMessenger() = default;
  // Shows the box and returns without waiting for it; every failure is ignored.
  virtual void show(std::string_view title, std::string_view text) = 0;
};

// The console of this machine.
ConsoleMessenger& desktop_console_messenger();

}  // namespace platform
