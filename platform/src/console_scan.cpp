#include "console_scan.hpp"

#include <algorithm>
#include <charconv>

namespace platform {

namespace {

constexpr std::string_view X_SERVERS[] = {"X", "Xorg", "Xvfb", "Xwayland", "Xephyr", "Xvnc", "Xtigervnc"};

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> arg_after(const std::vector<std::string>& cmdline, std::string_view flag) {
  for (std::size_t i = 1; i + 1 < cmdline.size(); ++i) {
    if (cmdline[i] == flag) return cmdline[i + 1];
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> environ_value(std::string_view environ, std::string_view name) {
  while (!environ.empty()) {
    const auto end = environ.find('\0');
    const auto entry = environ.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<int> local_display_number(std::string_view display) {
  const auto colon = display.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  auto number = display.substr(colon + 1);
  if (const auto dot = number.find('.'); dot != std::string_view::npos) number = number.substr(0, dot);
  int n = -1;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc{} || end != number.data() + number.size() || n < 0) return std::nullopt;
  return n;
}

bool is_x_server(const std::vector<std::string>& cmdline) {
  if (cmdline.empty()) return false;
  const auto name = base_name(cmdline[0]);
  return std::find(std::begin(X_SERVERS), std::end(X_SERVERS), name) != std::end(X_SERVERS);
}

std::optional<std::string> server_display(const std::vector<std::string>& cmdline) {
  if (!is_x_server(cmdline)) return std::nullopt;
  for (std::size_t i = 1; i < cmdline.size(); ++i) {
    if (cmdline[i].starts_with(':') && local_display_number(cmdline[i])) return cmdline[i];
  }
  return std::nullopt;
}

std::optional<uid_t> status_real_uid(std::string_view status) {
  const auto at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = status.substr(at + 5);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  if (ec != std::errc{} || end == rest.data()) return std::nullopt;
  return uid;
}

std::optional<pid_t> parse_x_lock(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<ConsoleSession> choose_console(const std::vector<ProcessView>& processes, std::string_view display,
                                             const DisplayFiles& files) {
  const auto wanted = local_display_number(display);
  if (!wanted) return std::nullopt;
  auto sorted = processes;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });

  const ProcessView* server = nullptr;
  std::vector<const ProcessView*> clients;  // oldest first
  for (const auto& p : sorted) {
    const auto served = server_display(p.cmdline);
    const bool serves = p.pid == files.locked_by || (served && local_display_number(*served) == wanted) ||
                        (!served && is_x_server(p.cmdline) && files.socket_owner == p.uid);
    if (serves) {
      if (!server) server = &p;
      continue;
    }
    const auto shown = environ_value(p.environ, "DISPLAY");
    if (shown && local_display_number(*shown) == wanted) clients.push_back(&p);
  }
  const auto client_of = [&](std::optional<uid_t> uid) -> const ProcessView* {
    for (const auto* c : clients) {
      if (uid ? c->uid == *uid : c->uid != 0) return c;
    }
    return nullptr;
  };

  ConsoleSession session{std::string(display), std::nullopt, std::nullopt};
  if (server) session.server = server->pid;
  // Who owns the display counts first: anybody can put DISPLAY into a process of their own.
  std::optional<uid_t> owner;
  if (server && server->uid != 0) owner = server->uid;
  if (!owner && !server && files.socket_owner && *files.socket_owner != 0) owner = files.socket_owner;
  if (owner) {
    session.user = owner;
    if (const auto* c = client_of(owner)) session.xauthority = environ_value(c->environ, "XAUTHORITY");
    if (!session.xauthority && server && server->uid == *owner)
      session.xauthority = arg_after(server->cmdline, "-auth");
    return session;
  }
  // A root server: its user is whoever shows on it; with nobody but root, a login screen.
  if (const auto* c = client_of(std::nullopt)) {
    session.user = c->uid;
    session.xauthority = environ_value(c->environ, "XAUTHORITY");
    return session;
  }
  if (server || files.socket_owner || !clients.empty()) return session;
  return std::nullopt;
}

ConsoleSession console_from_seat(const SeatSession& seat, std::string_view fallback_display,
                                 const std::optional<ConsoleSession>& x_view) {
  ConsoleSession session{seat.display.empty() ? std::string(fallback_display) : seat.display, std::nullopt,
                         std::nullopt};
  session.login = seat.id;
  if (x_view) session.server = x_view->server;
  if (seat.session_class != "user") return session;
  session.user = seat.uid;
  if (x_view && x_view->user == seat.uid) session.xauthority = x_view->xauthority;
  return session;
}

}  // namespace platform
