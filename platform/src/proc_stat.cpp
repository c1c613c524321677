#include "proc_stat.hpp"

#include <dirent.h>

#include <charconv>

namespace platform {

namespace {

std::optional<long> parse_number(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  long value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{} || end == rest.data()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return value;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const auto open = line.find(" (");
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  std::string_view head = line.substr(0, open);
  const auto pid = parse_number(head);
  if (!pid || !head.empty()) return std::nullopt;

  ProcStat stat;
  stat.pid = static_cast<pid_t>(*pid);
  stat.comm = std::string(line.substr(open + 2, close - open - 2));
  std::string_view rest = line.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ') return std::nullopt;
  stat.state = rest[1];
  rest.remove_prefix(2);
  const auto ppid = parse_number(rest);
  const auto pgrp = parse_number(rest);
  if (!ppid || !pgrp) return std::nullopt;
  stat.ppid = static_cast<pid_t>(*ppid);
  stat.pgrp = static_cast<pid_t>(*pgrp);
  return stat;
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc{} && end == name.data() + name.size()) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

}  // namespace platform
