// The two programs, run as processes: the relay's start line, its TLS as openssl sees it, the host
// configuration it writes, its setup codes, and the viewer's hello through it.

#include <gtest/gtest.h>

#include <sstream>

#include "support.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"
#include "tlsid/identity.hpp"

namespace peers::test {
namespace {

using vtest::Child;

struct Listening {
  std::string address;
  std::string fingerprint;
};

// Starts vantreska-relay and reads its one start line.
std::optional<Listening> start_program(std::optional<Child>& child, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(PEERS_RELAY_PROGRAM));
  child.emplace(args);
  const auto line = child->wait_for_line("listening ");
  if (!line) {
    ADD_FAILURE() << "no start line: " << child->finish();
    return std::nullopt;
  }
  // "listening 127.0.0.1:PORT fingerprint FP", the fingerprint in the pin's form.
  std::istringstream words(*line);
  std::string word, address, fingerprint_word, fingerprint, extra;
  words >> word >> address >> fingerprint_word >> fingerprint;
  const bool well_formed = word == "listening" && address.starts_with("127.0.0.1:") &&
                           fingerprint_word == "fingerprint" && tlsid::is_fingerprint(fingerprint) && !(words >> extra);
  if (!well_formed) {
    ADD_FAILURE() << "start line: " << *line;
    return std::nullopt;
  }
  return Listening{address, fingerprint};
}

TEST(RelayProgram, SpeaksTls13AndSelectsTheAlpnOfTheRelayLink) {
  std::optional<Child> relay;
  auto listening = start_program(relay, {});
  ASSERT_TRUE(listening);
  Child client({"openssl", "s_client", "-connect", listening->address, "-tls1_3", "-alpn", "vantreska/1"});
  client.close_stdin();
  const auto out = client.finish();
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocol: vantreska/1"), std::string::npos) << out;

  relay->terminate();  // the way an operator stops the relay
  relay->finish();
  EXPECT_EQ(relay->exit_code(), 0);
}

TEST(RelayProgram, WritesTheHostConfigurationForItsAddress) {
  vtest::TempDir dir;
  const auto config = dir / "vantreska.toml";
  std::optional<Child> relay;
  auto listening = start_program(relay, {"--write-config", config.string(), "--label", "지원팀"});
  ASSERT_TRUE(listening);
  // An independent TOML reader.
  const auto check = vtest::run_python(
      "import sys, tomllib; d = tomllib.load(open(sys.argv[1], 'rb')); "
      "print(sorted(d) == ['fingerprint', 'server'], d['server'], d['fingerprint'])",
      {config.string()});
  EXPECT_EQ(check.out, "True " + listening->address + " " + listening->fingerprint + "\n");

  auto host = HostLink::open(listening->address, listening->fingerprint);
  ASSERT_TRUE(host) << host.error().text;
  ASSERT_TRUE(host->send(hello_as(proto::role::Attended{})));
  auto assigned = host->expect<proto::relay::Assigned>();
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->label, "지원팀");
}

TEST(RelayProgram, AcceptsEachSetupCodeOnce) {
  std::optional<Child> relay;
  auto listening = start_program(relay, {"--setup-code", "abcdefghjkmn", "--setup-code", "ABCDEFGHJKMN"});
  ASSERT_TRUE(listening);
  for (const auto& [code, expected] : std::vector<std::pair<std::string, std::size_t>>{
           {"abcdefghjkmn", proto::RelayMsg(proto::relay::DeviceRegistered{}).index()},
           {"abcdefghjkmn", proto::RelayMsg(proto::relay::Revoked{}).index()},
           {"ABCDEFGHJKMN", proto::RelayMsg(proto::relay::DeviceRegistered{}).index()},
           {"zzzzzzzzzzzz", proto::RelayMsg(proto::relay::Revoked{}).index()}}) {
    auto host = HostLink::open(listening->address, listening->fingerprint);
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->send(hello_as(proto::role::Register{code})));
    auto reply = host->read();
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->index(), expected) << code;
  }
}

TEST(RelayProgram, RefusesABadCommandLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--setup-code", "short"}, std::vector<std::string>{"--listen", "nowhere"},
        std::vector<std::string>{"--ping-interval-ms", "0"},
        std::vector<std::string>{"--ping-interval-ms", "99999999999999999999999"},
        std::vector<std::string>{"--key", "k.pem"}, std::vector<std::string>{"--cert", "/nonexistent"}}) {
    std::vector<std::string> argv{std::string(PEERS_RELAY_PROGRAM)};
    argv.insert(argv.end(), args.begin(), args.end());
    Child relay(argv);
    const auto out = relay.finish();
    EXPECT_GT(relay.exit_code(), 0) << out;
    EXPECT_EQ(out.find("listening "), std::string::npos) << out;
  }
}

TEST(ViewerProgram, RefusesABadCommandLine) {
  const std::vector<std::string> base{"--relay", "127.0.0.1:1", "--fingerprint", "AB", "--name", "Kim"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hello"}, std::vector<std::string>{"--number", "1", "--device", "d", "hello"},
        std::vector<std::string>{"--number", "1", "bye"}, std::vector<std::string>{"--number", "1", "hello", "hello"},
        std::vector<std::string>{"--number", "1", "--wait-ms", "0", "hello"}, std::vector<std::string>{"--number", "1"},
        std::vector<std::string>{"--number", "1", "watch", "--seconds", "0"},
        std::vector<std::string>{"--number", "1", "clipboard"},
        std::vector<std::string>{"--number", "1", "clipboard", "set"},
        std::vector<std::string>{"--number", "1", "clipboard", "get", "text"},
        std::vector<std::string>{"--number", "1", "privacy", "maybe"},
        std::vector<std::string>{"--number", "1", "voice", "on"}}) {
    std::vector<std::string> argv{std::string(PEERS_VIEWER_PROGRAM)};
    argv.insert(argv.end(), base.begin(), base.end());
    argv.insert(argv.end(), args.begin(), args.end());
    Child viewer(argv);
    const auto out = viewer.finish();
    EXPECT_EQ(viewer.exit_code(), 2) << out;
  }
}

// The relay program with a waiting host, and the viewer program asking for that host as "Kim".
struct ViewerAsking {
  std::optional<Child> relay;
  std::optional<Listening> listening;
  std::optional<HostLink> control;
  std::optional<Child> viewer;
  std::optional<proto::relay::ConnectRequest> request;

  ViewerAsking() {
    listening = start_program(relay, {});
    if (!listening) return;
    auto link = HostLink::open(listening->address, listening->fingerprint);
    if (!link || !link->send(hello_as(proto::role::Attended{}))) return;
    control.emplace(std::move(*link));
    auto assigned = control->expect<proto::relay::Assigned>();
    if (!assigned) return;
    viewer.emplace(std::vector<std::string>{std::string(PEERS_VIEWER_PROGRAM), "--relay", listening->address,
                                            "--fingerprint", listening->fingerprint, "--number", assigned->number,
                                            "--name", "Kim", "hello"});
    request = control->expect<proto::relay::ConnectRequest>();
  }
};

TEST(ViewerProgram, HelloPrintsTheAgentsName) {
  const std::string password(64, '7');
  StubAgent agent("stub-pc", "Kim", password);
  ViewerAsking asking;
  ASSERT_TRUE(asking.request);
  auto& [relay, listening, control, viewer, request] = asking;
  EXPECT_EQ(request->name, "Kim");
  auto bridge = HostLink::open(listening->address, listening->fingerprint);
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->send(proto::host::Bridge{request->viewer, "Kim", password, agent.fingerprint()}));
  bridge->bridge_to(agent.endpoint());

  EXPECT_EQ(viewer->finish(), "stub-pc\n");
  EXPECT_EQ(viewer->exit_code(), 0);
  // The relay's log shows the bridge, never its password.
  relay->terminate();
  const auto log = relay->finish();
  EXPECT_NE(log.find("bridged as \"Kim\""), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
}

TEST(ViewerProgram, ShowsWhatThePcSaysWithControlCharactersEscaped) {
  ViewerAsking asking;
  ASSERT_TRUE(asking.request);
  auto& [relay, listening, control, viewer, request] = asking;
  // A title change, a screen clear and a line rewrite, as a hostile PC would send them.
  ASSERT_TRUE(control->send(proto::host::Notice{request->viewer, "\x1b]0;owned\x07잠시만요"}));
  ASSERT_TRUE(control->send(proto::host::Chat{request->viewer, "\x1b[2J\rok\n"}));
  ASSERT_TRUE(control->send(proto::host::Deny{request->viewer}));
  EXPECT_EQ(viewer->finish(),
            "notice: \\u{1b}]0;owned\\u{7}잠시만요\n"
            "chat: \\u{1b}[2J\\rok\\n\n"
            "vantreska-viewer: the PC refused the request\n");
  EXPECT_EQ(viewer->exit_code(), 1);
}

TEST(ViewerProgram, DeniedRequestFails) {
  std::optional<Child> relay;
  auto listening = start_program(relay, {});
  ASSERT_TRUE(listening);
  Child viewer({std::string(PEERS_VIEWER_PROGRAM), "--relay", listening->address, "--fingerprint",
                listening->fingerprint, "--number", "000000000", "--name", "Kim", "hello"});
  EXPECT_EQ(viewer.finish(), "vantreska-viewer: no such PC is waiting\n");
  EXPECT_EQ(viewer.exit_code(), 1);
}

}  // namespace
}  // namespace peers::test
