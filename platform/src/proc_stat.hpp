#pragma once

// /proc/<pid>/stat as the kernel writes it. The command name sits in parentheses and may itself hold
// blanks and ')', so the fields after it are found from the last ')'.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The processes now in /proc, by their numeric folder names.
std::vector<pid_t> list_pids();

// Zombies ('Z') and dead tasks ('X', 'x') no longer run.
constexpr bool is_live_state(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

}  // namespace platform
