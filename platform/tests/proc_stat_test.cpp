#include "proc_stat.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ProcStatTest, FieldsAfterTheLastParenthesis) {
  struct Case {
    std::string_view line;
    pid_t pid;
    std::string_view comm;
    char state;
    pid_t ppid;
    pid_t pgrp;
  };
  const Case cases[] = {
      {"1234 (sleep) S 1200 1234 1200 0 -1 4194304 101", 1234, "sleep", 'S', 1200, 1234},
      {"77 (a b) c) Z 1 70 70 0", 77, "a b) c", 'Z', 1, 70},
      {"9 ()) R 2 9 9", 9, ")", 'R', 2, 9},
      {"10 ( (x) ) ) t 3 4 4", 10, " (x) ) ", 't', 3, 4},
  };
  for (const auto& c : cases) {
    const auto stat = parse_proc_stat(c.line);
    ASSERT_TRUE(stat) << c.line;
    EXPECT_EQ(stat->pid, c.pid);
    EXPECT_EQ(stat->comm, c.comm);
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->ppid, c.ppid);
    EXPECT_EQ(stat->pgrp, c.pgrp);
  }
}

TEST(ProcStatTest, MalformedLinesAreRefused) {
  for (std::string_view line : {"", "12", "12 (x", "x (y) S 1 2", "12 (x) S", "12 (x) S 1", "12 (x)S 1 2"}) {
    EXPECT_FALSE(parse_proc_stat(line)) << line;
  }
}

TEST(ProcStatTest, ZombiesAndDeadTasksAreNotLive) {
  for (char s : {'R', 'S', 'D', 'T', 't', 'I'}) EXPECT_TRUE(is_live_state(s)) << s;
  for (char s : {'Z', 'X', 'x'}) EXPECT_FALSE(is_live_state(s)) << s;
}

}  // namespace
}  // namespace platform
