#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "console_scan.hpp"
#include "platform/console_user.hpp"
#include "platform/file_read.hpp"
#include "proc_stat.hpp"

namespace platform {

namespace {

std::string read_whole(const std::string& path) { return read_whole_file(path).value_or(""); }

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto end = text.find('\0');
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

std::vector<ProcessView> read_processes() {
  std::vector<ProcessView> out;
  for (const pid_t pid : list_pids()) {
    const auto dir = "/proc/" + std::to_string(pid);
    const auto uid = status_real_uid(read_whole(dir + "/status"));
    if (!uid) continue;  // gone meanwhile
    out.push_back(ProcessView{pid, *uid, read_whole(dir + "/environ"), split_nul(read_whole(dir + "/cmdline"))});
  }
  return out;
}

class XDisplayLocator final : public ConsoleLocator {
 public:
  explicit XDisplayLocator(std::string display) : display_(std::move(display)) {}
  std::optional<ConsoleSession> active_session() override {
    DisplayFiles files;
    if (const auto number = local_display_number(display_)) {
      const auto n = std::to_string(*number);
      files.locked_by = parse_x_lock(read_whole("/tmp/.X" + n + "-lock"));
      struct stat st{};
      if (::lstat(("/tmp/.X11-unix/X" + n).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) files.socket_owner = st.st_uid;
    }
    return choose_console(read_processes(), display_, files);
  }

 private:
  std::string display_;
};

base::IoError no_token(int err) {
  return base::IoError{base::IoKind::Other, fmt::format(fmt::runtime(NO_USER_TOKEN), base::os_error_text(err))};
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<ConsoleLocator> x_display_locator(std::string display) {
  return std::make_shared<XDisplayLocator>(std::move(display));
}

std::optional<std::string> lowest_x_display(const std::filesystem::path& sockets) {
  std::optional<int> lowest;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sockets, ec)) {
    const auto name = entry.path().filename().string();
    if (name.size() < 2 || name[0] != 'X') continue;
    int number = -1;
    const auto [end, err] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
    if (err != std::errc{} || end != name.data() + name.size() || number < 0) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (!lowest || number < *lowest) lowest = number;
  }
  if (!lowest) return std::nullopt;
  return ":" + std::to_string(*lowest);
}

std::uint32_t console_session_key(const ConsoleSession& session) {
  const auto number = local_display_number(session.display);
  const auto text = fmt::format("{}|{}|{}|{}", number ? std::to_string(*number) : session.display,
                                session.server ? std::to_string(*session.server) : "-", session.login,
                                session.user ? std::to_string(*session.user) : "-");
  // FNV-1a: a fingerprint to compare, never shown as more than a number.
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

std::optional<std::uint32_t> display_number(std::string_view display) {
  const auto number = local_display_number(display);
  if (!number || *number < 0) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::string default_console_display() {
  const char* own = std::getenv("DISPLAY");
  if (own && *own && local_display_number(own)) return own;
  return lowest_x_display().value_or(":0");
}

std::vector<std::string> console_user_environment(const UserRecord& user, const ConsoleSession& session,
                                                  const EnvironmentInputs& inputs) {
  std::vector<std::string> env = {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + user.shell,
      "PATH=" + std::string(USER_PATH),
      "DISPLAY=" + session.display,
  };
  if (session.xauthority) env.push_back("XAUTHORITY=" + *session.xauthority);
  const auto runtime_dir = "/run/user/" + std::to_string(user.uid);
  if (inputs.exists && inputs.exists(runtime_dir)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
    if (inputs.exists(runtime_dir + "/bus"))
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir + "/bus");
  }
  if (inputs.lang) env.push_back("LANG=" + *inputs.lang);
  return env;
}

base::Result<UserRecord> user_record(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int err;
  while ((err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (err != 0) return std::unexpected(no_token(err));
  if (!found) return std::unexpected(no_token(ENOENT));
  return UserRecord{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : "/",
                    pw.pw_shell ? pw.pw_shell : "/bin/sh"};
}

base::Result<SpawnedProcess> spawn_as_console_user(const ConsoleSession& session, std::string program,
                                                   std::vector<std::string> argv) {
  return spawn_as_console_user(session, std::move(program), std::move(argv), ::geteuid());
}

EnvironmentInputs agent_environment_inputs() {
  const char* lang = std::getenv("LANG");
  return EnvironmentInputs{lang ? std::optional<std::string>(lang) : std::nullopt, &path_exists};
}

base::Result<SpawnRequest> console_user_request(const ConsoleSession& session, std::string program,
                                                std::vector<std::string> argv, const EnvironmentInputs& inputs) {
  if (!session.user) return base::io_fail(base::IoKind::NotFound, std::string(NOBODY_AT_CONSOLE));
  auto user = user_record(*session.user);
  if (!user) return std::unexpected(user.error());

  UserIdentity identity{user->uid, user->gid, {}};
  int count = 32;
  identity.groups.resize(static_cast<std::size_t>(count));
  while (getgrouplist(user->name.c_str(), user->gid, identity.groups.data(), &count) < 0) {
    identity.groups.resize(static_cast<std::size_t>(count) * 2);
    count = static_cast<int>(identity.groups.size());
  }
  identity.groups.resize(static_cast<std::size_t>(count));

  SpawnRequest request;
  request.program = std::move(program);
  request.argv = std::move(argv);
  request.env = console_user_environment(*user, session, inputs);
  request.cwd = user->home;
  request.user = std::move(identity);
  return request;
}

base::Result<SpawnedProcess> spawn_as_console_user(const ConsoleSession& session, std::string program,
                                                   std::vector<std::string> argv, uid_t agent_euid) {
  // Only root can become another user; a drop that cannot happen is refused before anything exists.
  if (agent_euid != 0) return std::unexpected(no_token(EPERM));
  auto request = console_user_request(session, std::move(program), std::move(argv), agent_environment_inputs());
  if (!request) return std::unexpected(request.error());
  request->suspended = true;
  request->ends_with_parent = true;
  return spawn_process(*request);
}

}  // namespace platform
