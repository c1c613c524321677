// Jobs over process groups: the whole group ends on drop and terminate, a detached job counts its live
// members and leaves them running, and pids that are gone are refused.

#include "platform/job.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "process_support.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

// Reads one line from the child's stdout (blocking): the pids its script prints.
std::vector<pid_t> read_pids(int fd, std::size_t count) {
  std::string text;
  char c;
  std::size_t lines = 0;
  while (lines < count && ::read(fd, &c, 1) == 1) {
    text.push_back(c);
    if (c == '\n') ++lines;
  }
  std::istringstream in(text);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

struct Started {
  SpawnedProcess child;
  OwnedFd out;
};

Started start_in(Job& job, std::string script) {
  auto child = spawn_process(shell(std::move(script), true));
  EXPECT_TRUE(child) << child.error().text;
  EXPECT_TRUE(job.assign(*child));
  EXPECT_TRUE(child->resume());
  auto out = child->take_stdout();
  return Started{std::move(*child), std::move(out)};
}

TEST(JobTest, DroppingTheJobEndsGrandchildrenToo) {
  std::vector<pid_t> pids;
  {
    auto job = Job::create();
    ASSERT_TRUE(job);
    auto started = start_in(*job, "sleep 100 & echo $!; echo $$; wait");
    pids = read_pids(started.out.get(), 2);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(job->group(), started.child.pid());
    for (auto p : pids) EXPECT_TRUE(process_alive(p));
  }
  for (auto p : pids) EXPECT_TRUE(vtest::eventually([&] { return !process_alive(p); })) << p;
}

TEST(JobTest, TerminateEndsTheGroupUnlessDetached) {
  auto job = Job::create();
  ASSERT_TRUE(job);
  auto started = start_in(*job, "sleep 100 & echo $!; exec sleep 100");
  const auto pids = read_pids(started.out.get(), 1);
  ASSERT_EQ(pids.size(), 1u);
  const pid_t leader = started.child.pid();
  EXPECT_TRUE(vtest::eventually([&] { return count_group_members(leader) == 2; }));

  EXPECT_EQ(job->detach(), 2u);
  EXPECT_TRUE(job->is_detached());
  job->terminate();
  {
    auto gone = std::move(*job);
  }  // dropped as well
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_alive(pids[0]));
  EXPECT_TRUE(process_alive(leader));
  end_process(pids[0]);
  end_process(leader);

  auto armed = Job::create();
  ASSERT_TRUE(armed);
  auto second = start_in(*armed, "sleep 100 & echo $!; wait");
  const auto grandchild = read_pids(second.out.get(), 1);
  ASSERT_EQ(grandchild.size(), 1u);
  armed->terminate();
  EXPECT_TRUE(vtest::eventually([&] { return !process_alive(grandchild[0]); }));
  EXPECT_TRUE(vtest::eventually([&] { return !process_alive(second.child.pid()); }));
}

// The agent's side of the next test, in a process of its own: a running job whose script has a
// background child and an orphaned grandchild, their pids and the leader's printed, then a wait for
// the end.
TEST(JobTest, DISABLED_AgentWithARunningJob) {
  auto job = Job::create();
  ASSERT_TRUE(job);
  SpawnRequest request = shell("sleep 300 & echo $!; sh -c 'sleep 300 & echo $!'; echo $$; wait", true);
  request.ends_with_parent = true;
  auto child = spawn_process(request);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(job->assign(*child));
  ASSERT_TRUE(child->resume());
  auto out = child->take_stdout();
  const auto pids = read_pids(out.get(), 3);
  std::string line = "pids";
  for (const pid_t p : pids) line += " " + std::to_string(p);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  ::pause();
}

// An agent killed outright takes its running jobs with it, background children and grandchildren too.
TEST(JobTest, KilledAgentEndsItsRunningJobsWithinASecond) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  vtest::Child agent({self, "--gtest_also_run_disabled_tests", "--gtest_filter=JobTest.DISABLED_AgentWithARunningJob"});
  const auto line = agent.wait_for_line("pids ");
  ASSERT_TRUE(line) << agent.finish();
  std::istringstream in(line->substr(5));
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  ASSERT_EQ(pids.size(), 3u) << *line;
  for (const pid_t p : pids) EXPECT_TRUE(process_alive(p)) << p;

  ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
  agent.finish();
  for (const pid_t p : pids) {
    EXPECT_TRUE(vtest::eventually([&] { return !process_alive(p); }, 1s)) << p << " outlived the agent";
  }
  for (const pid_t p : pids) {
    if (process_alive(p)) end_process(p);
  }
}

TEST(JobTest, DetachCountsNoZombieLeader) {
  auto job = Job::create();
  ASSERT_TRUE(job);
  auto started = start_in(*job, "sleep 100 >/dev/null 2>&1 & echo $!");
  const auto pids = read_pids(started.out.get(), 1);
  ASSERT_EQ(pids.size(), 1u);
  auto watch = started.child.take_exit_watch();
  ASSERT_TRUE(vtest::eventually([&] { return watch.exit_code().has_value(); }));
  EXPECT_EQ(job->detach(), 1u) << "the leader is a zombie held for its group id";
  end_process(pids[0]);
}

TEST(JobTest, GonePidsAndForeignGroupsAreRefused) {
  auto child = spawn_process(shell("true"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto watch = child->take_exit_watch();
  ASSERT_TRUE(vtest::eventually([&] { return watch.exit_code().has_value(); }));
  child = spawn_process(shell("true"));  // the first one's last lease goes: reaped
  {
    auto dropped = std::move(watch);
  }

  auto job = Job::create();
  ASSERT_TRUE(job);
  const auto gone = job->assign_pid(pid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, base::IoKind::Other);
  EXPECT_EQ(gone.error().text, "No such process (os error 3)");

  // Our own process leads no group of ours.
  const auto foreign = job->assign_pid(::getpid());
  if (::getpgid(0) != ::getpid()) {
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text, "Operation not permitted (os error 1)");
  }
  EXPECT_EQ(job->detach(), 0u) << "a job without a group has nothing running";
  EXPECT_TRUE(job->is_detached());
}

}  // namespace
}  // namespace platform::testing
