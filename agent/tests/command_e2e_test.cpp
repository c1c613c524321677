// Commands over a logged-in agent connection, with real processes: lines, streams and codes, scripts
// that read standard input, Cancel and the connection's end killing whole groups, background processes
// left running, the drain bound, the limits, and RunAsUser as a real unprivileged user.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "agent_harness.hpp"
#include "command/registry.hpp"
#include "command_fakes.hpp"
#include "platform/console_user.hpp"
#include "runtime/runtime.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace agent::testing {
namespace {

using asio::awaitable;
using command::testing::Seen;
namespace cmd = proto::command;
using vtest::eventually;

constexpr uid_t NOBODY = 65534;

class FixedConsole final : public platform::ConsoleLocator {
 public:
  explicit FixedConsole(std::optional<platform::ConsoleSession> session) : session_(std::move(session)) {}
  std::optional<platform::ConsoleSession> active_session() override { return session_; }

 private:
  std::optional<platform::ConsoleSession> session_;
};

command::CommandOptions options_with(std::optional<platform::ConsoleSession> console = std::nullopt,
                                     std::chrono::milliseconds drain = command::OUTPUT_DRAIN) {
  command::CommandOptions options;
  options.starter = command::process_starter(std::make_shared<FixedConsole>(std::move(console)));
  options.drain = drain;
  return options;
}

// An agent whose commands run real processes, started.
struct CommandAgent {
  explicit CommandAgent(command::CommandOptions options = options_with()) {
    rt::ignore_sigpipe();
    agent.shared().channels.commands = command::command_channel_factory(std::move(options));
    agent.start();
  }
  AgentHarness agent;
};

proto::CommandMsg run_msg(std::uint32_t id, std::string script) { return cmd::Run{id, std::move(script)}; }
proto::CommandMsg as_user_msg(std::uint32_t id, std::string script) { return cmd::RunAsUser{id, std::move(script)}; }
proto::CommandMsg cancel_msg(std::uint32_t id) { return cmd::Cancel{id}; }

awaitable<bool> send(TestClient& client, proto::CommandMsg msg) {
  const auto payload = proto::encode_command_msg(msg);
  co_return co_await client.send_frame(proto::Channel::Command, payload);
}

std::uint32_t id_of(const proto::CommandMsg& msg) {
  return std::visit([](const auto& m) { return m.id; }, static_cast<const proto::CommandMsg::variant&>(msg));
}

// What the viewer has seen of each command.
struct Transcript {
  std::map<std::uint32_t, std::vector<Seen>> by_id;
  std::vector<Seen> of(std::uint32_t id, std::string_view kind) const {
    std::vector<Seen> out;
    if (auto it = by_id.find(id); it != by_id.end()) {
      for (const auto& s : it->second) {
        if (s.kind == kind) out.push_back(s);
      }
    }
    return out;
  }
  std::optional<Seen> last(std::uint32_t id) const {
    auto it = by_id.find(id);
    if (it == by_id.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  bool ended(std::uint32_t id) const {
    const auto l = last(id);
    return l && (l->kind == "exit" || l->kind == "error");
  }
};

// Reads until `done` holds for the transcript (answering Pings); false at the connection's end.
template <class Done>
awaitable<bool> read_until(TestClient& client, Transcript& seen, Done done) {
  while (!done(seen)) {
    auto frame = co_await client.read();
    if (!frame) co_return false;
    if (frame->channel == proto::Channel::Control) {
      if (auto msg = control_of(*frame)) {
        if (auto* ping = std::get_if<proto::control::Ping>(&*msg)) co_await client.send(pong_msg(ping->value));
      }
      continue;
    }
    if (frame->channel != proto::Channel::Command) continue;
    auto msg = proto::decode_command_msg(frame->payload);
    if (!msg) co_return false;
    if (auto s = command::testing::seen_of(*msg)) seen.by_id[id_of(*msg)].push_back(*s);
  }
  co_return true;
}

awaitable<bool> read_until_ended(TestClient& client, Transcript& seen, std::uint32_t id) {
  const auto ended = [id](const Transcript& t) { return t.ended(id); };
  co_return co_await read_until(client, seen, ended);
}

awaitable<bool> read_lines(TestClient& client, Transcript& seen, std::uint32_t id, std::size_t lines) {
  const auto enough = [=](const Transcript& t) { return t.of(id, "out").size() >= lines; };
  co_return co_await read_until(client, seen, enough);
}

bool alive(pid_t pid) {
  const auto stat = vtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

pid_t pid_in(const std::vector<Seen>& out, std::size_t at = 0) {
  return out.size() > at ? static_cast<pid_t>(std::stol(out[at].text)) : -1;
}

void end_process(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Logs in, sends one command and reads until it has ended.
Transcript run_one(AgentHarness& agent, const proto::CommandMsg& msg) {
  Transcript seen;
  agent.run([&]() -> awaitable<void> {
    auto client = co_await logged_in_client(agent.endpoint());
    if (!client) co_return;
    co_await send(*client, msg);
    co_await read_until_ended(*client, seen, id_of(msg));
  });
  return seen;
}

TEST(CommandE2eTest, OneOutputPerLineOnItsStreamThenTheExitCode) {
  CommandAgent a;
  auto seen = run_one(a.agent, run_msg(1, "printf 'a\\r\\nb\\nc'; echo 'oops' >&2; exit 5"));
  EXPECT_EQ(seen.of(1, "out"), (std::vector<Seen>{{"out", "a"}, {"out", "b"}, {"out", "c"}}));
  EXPECT_EQ(seen.of(1, "err"), (std::vector<Seen>{{"err", "oops"}}));
  EXPECT_EQ(seen.last(1), (Seen{"exit", "5"}));
  EXPECT_TRUE(a.agent.wait_for_log("명령 1 시작 — \"viewer-1\""));
  EXPECT_TRUE(a.agent.wait_for_log("명령 1 종료(code 5) — \"viewer-1\""));
}

TEST(CommandE2eTest, AScriptThatReadsStandardInputDoesNotEatItself) {
  CommandAgent a;
  // Longer than a pipe holds, so the wrapper reaches the shell in several reads.
  const std::string script = "cat\n# " + std::string(200000, 'x') + "\necho after\n";
  auto seen = run_one(a.agent, run_msg(1, script));
  EXPECT_EQ(seen.by_id[1], (std::vector<Seen>{{"out", "after"}, {"exit", "0"}}));
}

TEST(CommandE2eTest, CancelEndsTheWholeGroup) {
  CommandAgent a;
  Transcript seen;
  pid_t grandchild = -1;
  a.agent.run([&]() -> awaitable<void> {
    auto client = co_await logged_in_client(a.agent.endpoint());
    if (!client) co_return;
    co_await send(*client, run_msg(2, "sleep 100 & echo $!; wait"));
    co_await read_lines(*client, seen, 2, 1);
    grandchild = pid_in(seen.of(2, "out"));
    co_await send(*client, cancel_msg(2));
    co_await read_until_ended(*client, seen, 2);
  });
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(seen.last(2), (Seen{"exit", "-1"}));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
  EXPECT_TRUE(a.agent.wait_for_log("명령 2 취소 요청 — \"viewer-1\""));
  EXPECT_TRUE(a.agent.wait_for_log("명령 2 취소 종료 — \"viewer-1\""));
  end_process(grandchild);
}

TEST(CommandE2eTest, TheConnectionsEndEndsEveryScript) {
  CommandAgent a;
  Transcript seen;
  a.agent.run([&]() -> awaitable<void> {
    auto client = co_await logged_in_client(a.agent.endpoint());
    if (!client) co_return;
    co_await send(*client, run_msg(1, "sleep 100 & echo $!; wait"));
    co_await send(*client, run_msg(2, "sleep 100 & echo $!; wait"));
    co_await read_lines(*client, seen, 1, 1);
    co_await read_lines(*client, seen, 2, 1);
  });  // the client goes: the connection closes
  const pid_t first = pid_in(seen.of(1, "out"));
  const pid_t second = pid_in(seen.of(2, "out"));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(eventually([&] { return !alive(first) && !alive(second); }));
  end_process(first);
  end_process(second);
}

TEST(CommandE2eTest, ADetachedBackgroundProcessKeepsRunning) {
  CommandAgent a;
  auto seen = run_one(a.agent, run_msg(4, "sleep 100 >/dev/null 2>&1 & echo $!; exit 4"));
  const pid_t background = pid_in(seen.of(4, "out"));
  ASSERT_GT(background, 0);
  EXPECT_EQ(seen.last(4), (Seen{"exit", "4"}));
  EXPECT_TRUE(a.agent.wait_for_log("명령 4: 스크립트가 띄운 프로세스 1개는 계속 돈다"));
  EXPECT_TRUE(alive(background));
  end_process(background);
}

TEST(CommandE2eTest, OutputStopsTheDrainAfterTheExitWhenAPipeIsHeld) {
  const auto drain = std::chrono::milliseconds(300);
  CommandAgent a(options_with(std::nullopt, drain));
  Transcript seen;
  std::chrono::steady_clock::duration waited{};
  a.agent.run([&]() -> awaitable<void> {
    auto client = co_await logged_in_client(a.agent.endpoint());
    if (!client) co_return;
    co_await send(*client, run_msg(1, "sleep 100 & echo $!; exit 0"));
    co_await read_lines(*client, seen, 1, 1);
    const auto from = std::chrono::steady_clock::now();
    co_await read_until_ended(*client, seen, 1);
    waited = std::chrono::steady_clock::now() - from;
  });
  const pid_t holder = pid_in(seen.of(1, "out"));
  ASSERT_GT(holder, 0);
  EXPECT_EQ(seen.last(1), (Seen{"exit", "0"}));
  EXPECT_GE(waited, drain - std::chrono::milliseconds(50));
  EXPECT_TRUE(alive(holder)) << "detached with the rest of the job";
  end_process(holder);
}

TEST(CommandE2eTest, OutputThatNeverPausesStillStopsAfterTheDrain) {
  CommandAgent a(options_with(std::nullopt, std::chrono::milliseconds(200)));
  auto seen = run_one(a.agent, run_msg(1, "yes & echo \"pid $!\"; exit 3"));
  pid_t writer = -1;
  for (const auto& line : seen.of(1, "out")) {
    if (line.text.starts_with("pid ")) writer = static_cast<pid_t>(std::stol(line.text.substr(4)));
  }
  EXPECT_GT(writer, 0);
  EXPECT_EQ(seen.last(1), (Seen{"exit", "3"}));
  end_process(writer);
}

TEST(CommandE2eTest, NineAtOnceAndDuplicateIdsAreRefusedUntilOneEnds) {
  CommandAgent a;
  Transcript seen;
  a.agent.run([&]() -> awaitable<void> {
    auto client = co_await logged_in_client(a.agent.endpoint());
    if (!client) co_return;
    for (std::uint32_t id = 1; id <= 8; ++id) co_await send(*client, run_msg(id, "echo started; exec sleep 100"));
    for (std::uint32_t id = 1; id <= 8; ++id) co_await read_lines(*client, seen, id, 1);
    co_await send(*client, run_msg(9, "echo nine"));
    co_await send(*client, run_msg(3, "echo again"));
    co_await read_until_ended(*client, seen, 9);
    co_await read_until_ended(*client, seen, 3);
    EXPECT_EQ(seen.last(9), (Seen{"error", "too many commands"}));
    EXPECT_EQ(seen.last(3), (Seen{"error", "duplicate id"}));

    co_await send(*client, cancel_msg(1));  // free at once
    co_await read_until_ended(*client, seen, 1);
    seen.by_id.erase(9);
    co_await send(*client, run_msg(9, "echo nine"));
    co_await read_until_ended(*client, seen, 9);
  });
  EXPECT_EQ(seen.last(1), (Seen{"exit", "-1"}));
  EXPECT_EQ(seen.by_id[9], (std::vector<Seen>{{"out", "nine"}, {"exit", "0"}}));
  EXPECT_TRUE(a.agent.lines_with("too many commands").empty()) << "refusals are not logged";
}

TEST(CommandE2eTest, AFinishedIdIsAcceptedAgain) {
  CommandAgent a;
  Transcript seen;
  a.agent.run([&]() -> awaitable<void> {
    auto client = co_await logged_in_client(a.agent.endpoint());
    if (!client) co_return;
    co_await send(*client, run_msg(5, "echo first"));
    co_await read_until_ended(*client, seen, 5);
    co_await send(*client, run_msg(5, "echo second"));
    const auto both = [](const Transcript& t) { return t.by_id.at(5).size() >= 4; };
    co_await read_until(*client, seen, both);
  });
  EXPECT_EQ(seen.by_id[5], (std::vector<Seen>{{"out", "first"}, {"exit", "0"}, {"out", "second"}, {"exit", "0"}}));
}

TEST(CommandE2eTest, RunAsUserRunsAsTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  CommandAgent a(options_with(platform::ConsoleSession{":87", NOBODY, std::nullopt}));
  auto seen = run_one(a.agent, as_user_msg(1, "id -u; id -G; pwd; echo \"$HOME $USER $DISPLAY\"; ls /proc/self/fd"));
  const auto here = std::filesystem::current_path().string();
  EXPECT_EQ(seen.by_id[1], (std::vector<Seen>{{"out", "65534"},
                                              {"out", "65534"},
                                              {"out", here},
                                              {"out", "/nonexistent nobody :87"},
                                              {"out", "0"},
                                              {"out", "1"},
                                              {"out", "2"},
                                              {"out", "3"},
                                              {"exit", "0"}}));
  EXPECT_TRUE(a.agent.wait_for_log("명령 1 시작(로그인 사용자 권한) — \"viewer-1\""));
}

TEST(CommandE2eTest, RunAsUserWithoutSomebodyAtTheConsole) {
  struct Case {
    std::optional<platform::ConsoleSession> console;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "콘솔 세션이 없음(세션 전환 중일 수 있음)"},
      {platform::ConsoleSession{":0", std::nullopt, std::nullopt},
       "콘솔에 로그인한 사용자가 없습니다 — 사용자 권한 명령은 서버에 누가 로그인해 있어야 합니다"},
  };
  for (const auto& c : cases) {
    if (c.console && ::geteuid() != 0) continue;  // without root the token step refuses first
    CommandAgent a(options_with(c.console));
    auto seen = run_one(a.agent, as_user_msg(1, "id -u"));
    EXPECT_EQ(seen.by_id[1], (std::vector<Seen>{{"error", "spawn failed: " + c.text}}));
    EXPECT_TRUE(a.agent.wait_for_log("명령 1 실행 실패: " + c.text + " — \"viewer-1\""));
  }
}

}  // namespace
}  // namespace agent::testing
