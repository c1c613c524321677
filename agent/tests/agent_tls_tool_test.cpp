// The agent's TLS as independent tools see it: openssl s_client for the protocol, ALPN and tickets, and
// ss for the keep-alive timer of an accepted socket.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "testing/child.hpp"

namespace agent::testing {
namespace {

// What the tool printed, stdout and stderr together, and its exit code.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs a program with stdin at end of file; ends it by its pid if it outlives `bound`.
Ran run_program(const std::vector<std::string>& argv, std::chrono::milliseconds bound = 20s) {
  auto ran = vtest::run_process(argv, {}, bound);
  return Ran{ran.exit_code, ran.out + ran.err};
}

std::string connect_arg(const AgentHarness& agent) { return fmt::format("127.0.0.1:{}", agent.endpoint().port()); }

AgentOptions short_deadline() {
  auto options = fast_options();
  options.auth_timeout = 500ms;  // s_client waits (-ign_eof) until the agent gives up on it
  return options;
}

TEST(AgentTlsToolTest, OpensslSeesTls13WithoutAlpnOrTickets) {
  AgentHarness agent(short_deadline());
  agent.start();
  const auto session_file = (agent.dir() / "session.pem").string();
  const auto first = run_program(
      {"openssl", "s_client", "-connect", connect_arg(agent), "-tls1_3", "-ign_eof", "-sess_out", session_file});
  EXPECT_NE(first.output.find("New, TLSv1.3"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("No ALPN negotiated"), std::string::npos) << first.output;
  EXPECT_EQ(first.output.find("New Session Ticket"), std::string::npos) << first.output;
  EXPECT_TRUE(agent.wait_for_log(": 인증 전 연결 끝 — 인증 시간 초과"));  // read on until the agent ended it

  // s_client keeps a session only when a ticket came, and only a kept session can be offered again.
  EXPECT_FALSE(std::filesystem::exists(session_file));
}

TEST(AgentTlsToolTest, OpensslCannotSpeakTls12) {
  AgentHarness agent(short_deadline());
  agent.start();
  const auto ran = run_program({"openssl", "s_client", "-connect", connect_arg(agent), "-tls1_2"});
  EXPECT_NE(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output.find("New, TLSv1.2"), std::string::npos) << ran.output;
  EXPECT_TRUE(agent.wait_for_log(": 인증 전 연결 끝 — 입출력 오류: "));
}

TEST(AgentTlsToolTest, AcceptedSocketsKeepAlive) {
  AgentHarness agent;
  agent.start();
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  idle.connect(agent.endpoint());
  ASSERT_TRUE(agent.wait_for_log(peer_label(idle.local_endpoint()) + ": 접속"));
  const auto filter = fmt::format("( sport = :{} )", agent.endpoint().port());
  const auto ran = run_program({"ss", "-tnoH", "state", "established", filter});
  EXPECT_NE(ran.output.find("timer:(keepalive,"), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace agent::testing
