// vantreska-service-manager: a stand-in for systemd in tests on machines without it as PID 1.
//
//   vantreska-service-manager --serve SOCKET --unit-dir DIR [--time-scale F] [--log FILE]
//       runs the manager: reads the unit files of DIR, answers requests on the Unix socket SOCKET,
//       starts a unit's ExecStart with a NOTIFY_SOCKET of its own, stops it with SIGTERM and restarts
//       it after RestartSec × F when Restart=on-failure and it failed. FILE gets one line per event
//       ("<unit> started", "<unit> notify READY=1", "<unit> exited <status>", "<unit> restart");
//       the services' output goes to FILE.out.
//   vantreska-service-manager ARGS...
//       is `systemctl ARGS...` against the manager whose socket VANTRESKA_SERVICE_MANAGER names:
//       daemon-reload, enable, disable (of a unit file that is there), start, stop (--no-block is
//       accepted and is how they all work),
//       show -p PROPERTY... (LoadState, ActiveState, UnitFileState, NRestarts, ExecMainPID,
//       ExecMainStatus).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* SOCKET_VARIABLE = "VANTRESKA_SERVICE_MANAGER";

// ---- Unit files

struct UnitFile {
  std::vector<std::string> exec;
  bool restart_on_failure = false;
  double restart_sec = 0.1;  // systemd's default
};

// ExecStart's words: white space apart, double quotes group, a backslash escapes the next character;
// "%%" and "$$" stand for one sign.
std::vector<std::string> split_exec(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      in_word = true;
      if (c == '"') {
        quoted = true;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
        word += line[++i];
      } else {
        word += c;
      }
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::optional<UnitFile> read_unit(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  UnitFile unit;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const auto eq = line.find('=');
    if (section != "[Service]" || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "ExecStart") unit.exec = split_exec(value);
    if (key == "Restart") unit.restart_on_failure = value == "on-failure";
    if (key == "RestartSec") unit.restart_sec = std::strtod(value.c_str(), nullptr);
  }
  return unit;
}

// ---- The manager

struct Unit {
  std::optional<UnitFile> file;
  bool enabled = false;
  std::string active = "inactive";
  pid_t pid = 0;
  int notify_fd = -1;
  std::string notify_path;
  bool stopping = false;
  int last_status = 0;
  unsigned restarts = 0;
  std::optional<Clock::time_point> restart_at;
};

struct Reply {
  int code = 0;
  std::string text;  // standard output, or standard error when code is not 0
};

class Manager {
 public:
  Manager(std::string socket, fs::path unit_dir, double scale, std::string log)
      : socket_(std::move(socket)), unit_dir_(std::move(unit_dir)), scale_(scale), log_path_(std::move(log)) {}

  int serve();
  void end_all();

 private:
  Reply handle(const std::vector<std::string>& args);
  Reply show(const std::vector<std::string>& args);
  void reload();
  Unit* find(const std::string& name);
  void start(const std::string& name, Unit& unit);
  void reap(const std::string& name, Unit& unit);
  void read_notify(const std::string& name, Unit& unit);
  void event(const std::string& line);
  void close_notify(Unit& unit);

  std::string socket_;
  fs::path unit_dir_;
  double scale_;
  std::string log_path_;
  std::map<std::string, Unit> units_;
  unsigned next_socket_ = 0;
};

void Manager::event(const std::string& line) {
  if (log_path_.empty()) return;
  std::ofstream(log_path_, std::ios::app) << line << '\n';
}

void Manager::reload() {
  for (auto& [name, unit] : units_) unit.file.reset();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(unit_dir_, ec)) {
    const auto name = entry.path().filename().string();
    if (!name.ends_with(".service")) continue;
    units_[name].file = read_unit(entry.path());
  }
}

Unit* Manager::find(const std::string& name) {
  const auto it = units_.find(name);
  return it == units_.end() || !it->second.file ? nullptr : &it->second;
}

void Manager::close_notify(Unit& unit) {
  if (unit.notify_fd >= 0) ::close(unit.notify_fd);
  unit.notify_fd = -1;
  if (!unit.notify_path.empty()) ::unlink(unit.notify_path.c_str());
  unit.notify_path.clear();
}

void Manager::start(const std::string& name, Unit& unit) {
  unit.restart_at.reset();
  unit.stopping = false;
  if (unit.file->exec.empty()) {
    unit.active = "failed";
    return;
  }
  unit.notify_path = socket_ + ".notify-" + std::to_string(next_socket_++);
  unit.notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, unit.notify_path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(unit.notify_path.c_str());
  const int on = 1;
  ::setsockopt(unit.notify_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  if (::bind(unit.notify_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind notify socket");
  }
  std::vector<char*> argv;
  for (auto& w : unit.file->exec) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string notify = "NOTIFY_SOCKET=" + unit.notify_path;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv(SOCKET_VARIABLE);
    ::putenv(const_cast<char*>(notify.c_str()));
    if (!log_path_.empty()) {
      const int out = ::open((log_path_ + ".out").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(203);  // systemd's EXIT_EXEC
  }
  unit.pid = pid;
  unit.active = "activating";
  event(name + " started");
}

void Manager::read_notify(const std::string& name, Unit& unit) {
  char buf[4096];
  char control[CMSG_SPACE(sizeof(ucred))];
  for (;;) {
    iovec iov{buf, sizeof buf - 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(unit.notify_fd, &msg, MSG_DONTWAIT);
    if (n < 0) return;
    pid_t sender = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred.pid;
      }
    }
    if (sender != unit.pid) continue;  // NotifyAccess=main
    std::istringstream lines(std::string(buf, static_cast<std::size_t>(n)));
    std::string line;
    while (std::getline(lines, line)) {
      event(name + " notify " + line);
      if (line == "READY=1" && unit.active == "activating") unit.active = "active";
      if (line == "STOPPING=1") unit.active = "deactivating";
    }
  }
}

void Manager::reap(const std::string& name, Unit& unit) {
  int status = 0;
  if (unit.pid == 0 || ::waitpid(unit.pid, &status, WNOHANG) != unit.pid) return;
  read_notify(name, unit);
  unit.pid = 0;
  close_notify(unit);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  unit.last_status = code;
  event(name + " exited " + std::to_string(code));
  const bool clean = code == 0 || (unit.stopping && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  if (clean) {
    unit.active = "inactive";
  } else if (!unit.stopping && unit.file && unit.file->restart_on_failure) {
    unit.active = "activating";
    const auto delay = std::chrono::duration<double>(unit.file->restart_sec * scale_);
    unit.restart_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  } else {
    unit.active = "failed";
  }
}

Reply Manager::show(const std::vector<std::string>& args) {
  std::vector<std::string> properties;
  std::string name;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-p" && i + 1 < args.size()) {
      properties.push_back(args[++i]);
    } else {
      name = args[i];
    }
  }
  Unit none;
  Unit* unit = find(name);
  const Unit& u = unit ? *unit : none;
  std::string out;
  for (const auto& p : properties) {
    std::string value;
    if (p == "LoadState") value = unit ? "loaded" : "not-found";
    if (p == "ActiveState") value = u.active;
    if (p == "UnitFileState") value = unit ? (u.enabled ? "enabled" : "disabled") : "";
    if (p == "NRestarts") value = std::to_string(u.restarts);
    if (p == "ExecMainPID") value = std::to_string(u.pid);
    if (p == "ExecMainStatus") value = std::to_string(u.last_status);
    out += p + "=" + value + "\n";
  }
  return {0, out};
}

Reply Manager::handle(const std::vector<std::string>& all) {
  std::vector<std::string> args;
  for (const auto& a : all) {
    if (a != "--no-block") args.push_back(a);
  }
  if (args.empty()) return {1, "no command"};
  const std::string& verb = args[0];
  if (verb == "daemon-reload") {
    reload();
    return {};
  }
  if (verb == "show") return show(args);
  if (args.size() != 2) return {1, "one unit expected"};
  Unit* unit = find(args[1]);
  if (verb == "enable" || verb == "disable") {
    // As systemctl's, these work on the unit file, whatever the manager has loaded.
    std::error_code ec;
    if (!fs::exists(unit_dir_ / args[1], ec)) {
      return {1, "Failed to " + verb + " unit: Unit file " + args[1] + " does not exist."};
    }
    units_[args[1]].enabled = verb == "enable";
    return {};
  }
  if (verb == "start") {
    if (!unit) return {5, "Failed to start " + args[1] + ": Unit " + args[1] + " not found."};
    if (unit->pid == 0) start(args[1], *unit);
    return {};
  }
  if (verb == "stop") {
    if (!unit) return {5, "Failed to stop " + args[1] + ": Unit " + args[1] + " not loaded."};
    unit->restart_at.reset();
    if (unit->pid != 0) {
      unit->stopping = true;
      unit->active = "deactivating";
      ::kill(unit->pid, SIGTERM);
    } else if (unit->active != "failed") {
      unit->active = "inactive";
    }
    return {};
  }
  return {1, "unknown command " + verb};
}

volatile sig_atomic_t ending = 0;
void on_term(int) { ending = 1; }

int Manager::serve() {
  reload();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ::unlink(socket_.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening %s\n", socket_.c_str());
  std::fflush(stdout);
  while (!ending) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::string> owners{""};
    for (auto& [name, unit] : units_) {
      if (unit.notify_fd < 0) continue;
      fds.push_back({unit.notify_fd, POLLIN, 0});
      owners.push_back(name);
    }
    ::poll(fds.data(), fds.size(), 10);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) read_notify(owners[i], units_[owners[i]]);
    }
    for (auto& [name, unit] : units_) {
      reap(name, unit);
      if (unit.restart_at && Clock::now() >= *unit.restart_at && unit.file) {
        ++unit.restarts;
        event(name + " restart");
        start(name, unit);
      }
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buf[4096];
    for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) request.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> args;
    std::istringstream lines(request);
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    const Reply reply = handle(args);
    const std::string answer = std::to_string(reply.code) + "\n" + reply.text;
    (void)!::write(client, answer.data(), answer.size());
    ::close(client);
  }
  end_all();
  ::unlink(socket_.c_str());
  return 0;
}

// The services go with the manager, as they would at a shutdown.
void Manager::end_all() {
  for (auto& [name, unit] : units_) {
    if (unit.pid != 0) ::kill(unit.pid, SIGTERM);
  }
  const auto limit = Clock::now() + std::chrono::seconds(10);
  for (auto& [name, unit] : units_) {
    while (unit.pid != 0 && Clock::now() < limit) {
      if (::waitpid(unit.pid, nullptr, WNOHANG) == unit.pid) unit.pid = 0;
      ::usleep(10'000);
    }
    if (unit.pid != 0) {
      ::kill(unit.pid, SIGKILL);
      ::waitpid(unit.pid, nullptr, 0);
    }
    close_notify(unit);
  }
}

int client(int argc, char** argv) {
  const char* socket_path = std::getenv(SOCKET_VARIABLE);
  if (socket_path == nullptr) {
    std::fprintf(stderr, "%s is not set\n", SOCKET_VARIABLE);
    return 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  std::string request;
  for (int i = 1; i < argc; ++i) request += std::string(argv[i]) + "\n";
  (void)!::write(fd, request.data(), request.size());
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  const auto nl = answer.find('\n');
  if (nl == std::string::npos) return 1;
  const int code = std::atoi(answer.substr(0, nl).c_str());
  const std::string text = answer.substr(nl + 1);
  std::fputs(text.c_str(), code == 0 ? stdout : stderr);
  if (code != 0) std::fputc('\n', stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) {
    std::string socket_path;
    std::string unit_dir;
    std::string log;
    double scale = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string flag = argv[i];
      if (flag == "--serve") socket_path = argv[i + 1];
      if (flag == "--unit-dir") unit_dir = argv[i + 1];
      if (flag == "--time-scale") scale = std::strtod(argv[i + 1], nullptr);
      if (flag == "--log") log = argv[i + 1];
    }
    if (socket_path.empty() || unit_dir.empty()) {
      std::fprintf(stderr, "usage: %s --serve SOCKET --unit-dir DIR [--time-scale F] [--log FILE]\n", argv[0]);
      return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = on_term;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    Manager manager(socket_path, unit_dir, scale, log);
    return manager.serve();
  }
  return client(argc, argv);
}
