#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "platform/console_message.hpp"
#include "platform/file_read.hpp"

namespace platform {

namespace {

// zenity's --text undoes C escapes (\n, \t, \\), so every backslash is doubled to show the text as is.
std::string zenity_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// KEY=value lines of a logind state file.
std::optional<std::string> state_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<ConsoleUser> user_of(uid_t uid, std::string display) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  ConsoleUser user{uid, pw.pw_gid, pw.pw_name, pw.pw_dir, std::move(display), std::nullopt};
  for (const auto& candidate :
       {user.home / ".Xauthority", std::filesystem::path("/run/user/" + std::to_string(uid) + "/gdm/Xauthority")}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      user.xauthority = candidate;
      break;
    }
  }
  return user;
}

std::optional<ConsoleUser> logind_console_user(const std::filesystem::path& run) {
  const auto seat = read_whole_file(run / "seats" / "seat0", ReadOptions{.limit = 65536});
  if (!seat) return std::nullopt;
  const auto session = state_value(*seat, "ACTIVE");
  if (!session || session->empty() || session->find('/') != std::string::npos) return std::nullopt;
  const auto state = read_whole_file(run / "sessions" / *session, ReadOptions{.limit = 65536});
  if (!state) return std::nullopt;
  const auto uid_text = state_value(*state, "UID");
  const auto display = state_value(*state, "DISPLAY");
  if (!uid_text || !display || display->empty()) return std::nullopt;
  uid_t uid = 0;
  const auto [end, err] = std::from_chars(uid_text->data(), uid_text->data() + uid_text->size(), uid);
  if (err != std::errc() || end != uid_text->data() + uid_text->size()) return std::nullopt;
  return user_of(uid, *display);
}

std::optional<ConsoleUser> x_socket_owner(const std::filesystem::path& sockets) {
  std::optional<std::pair<int, uid_t>> best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sockets, ec)) {
    const auto name = entry.path().filename().string();
    if (name.size() < 2 || name[0] != 'X') continue;
    int number = 0;
    const auto [end, err] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (!best || number < best->first) best = {number, st.st_uid};
  }
  if (!best) return std::nullopt;
  return user_of(best->second, ":" + std::to_string(best->first));
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class DesktopConsoleMessenger final : public ConsoleMessenger {
 public:
  void show(std::string_view title, std::string_view text) override {
    const auto program = installed_message_box_program();
    const auto user = active_console_user();
    if (!program || !user) return;
    (void)spawn_message_box(*user, message_box_command(*program, title, text));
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

std::optional<ConsoleUser> active_console_user(const std::filesystem::path& run,
                                               const std::filesystem::path& x11_sockets) {
  if (auto user = logind_console_user(run)) return user;
  return x_socket_owner(x11_sockets);
}

base::Result<pid_t> spawn_message_box(const ConsoleUser& user, const MessageBoxCommand& command) {
  // Everything the child needs is prepared before fork: after it, only system calls.
  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env{"HOME=" + user.home.string(), "USER=" + user.name,  "LOGNAME=" + user.name,
                               "DISPLAY=" + user.display,    "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  if (user.xauthority) env.push_back("XAUTHORITY=" + user.xauthority->string());
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);
  const bool change_user = ::geteuid() == 0 && user.uid != 0;
  std::vector<gid_t> groups(64);
  if (change_user) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  const std::string program = command.program.string();
  const std::string home = user.home.string();

  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected(base::IoError::from_errno(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(input[0]);
    ::close(input[1]);
    return std::unexpected(base::IoError::from_errno(err));
  }
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(input[0], 0);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (change_user) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
        ::_exit(126);
      }
    }
    if (::chdir(home.c_str()) != 0) (void)::chdir("/");
    ::execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(input[0]);
  // The text is far smaller than a pipe's buffer, so this never waits for the box.
  std::string_view rest = command.input;
  while (!rest.empty()) {
    const ssize_t n = ::write(input[1], rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(input[1]);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

ConsoleMessenger& desktop_console_messenger() {
  static DesktopConsoleMessenger messenger;
  return messenger;
}

}  // namespace platform
