// The viewer program watching through the relay and a host's bridge, against the agent's real screen session
// fed by a scripted helper's real H.264 stream.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "streaming_agent.hpp"
#include "support.hpp"
#include "testing/child.hpp"
#include "testing/picture_checks.hpp"
#include "testing/temp_dir.hpp"

namespace peers::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WatchProgram, PrintsTheStreamItsStatsAndWhatItDecodedAndWritesBothFiles) {
  StreamingAgent streaming;
  auto relay = start_relay();
  Attended host = attend(*relay);
  vtest::TempDir dir("watch-program");
  vtest::Child viewer({std::string(PEERS_VIEWER_PROGRAM), "--relay", relay->address(), "--fingerprint",
                       relay->fingerprint(), "--number", host.assigned.number, "--name", "Kim", "watch", "--seconds",
                       "1.5", "--h264", (dir / "screen.h264").string(), "--png", (dir / "screen.png").string()});
  auto request = host.link.expect<proto::relay::ConnectRequest>();
  ASSERT_TRUE(request);
  auto bridge = HostLink::open_to(*relay);
  ASSERT_TRUE(
      bridge.send(proto::host::Bridge{request->viewer, std::string(agent::testing::TEST_USER),
                                      std::string(agent::testing::TEST_PASSWORD), streaming.agent.fingerprint()}));
  bridge.bridge_to(streaming.agent.endpoint());

  const auto out = viewer.finish();
  ASSERT_EQ(viewer.exit_code(), 0) << out;
  const auto lines = lines_of(out);
  ASSERT_GE(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], agent::testing::AGENT_NAME);
  EXPECT_EQ(lines[1], "stream 320x240 " + streaming.encoder_text);
  const std::regex stats(R"(stats [0-9]+ fps [0-9]+ kbps [0-9]+ ms)");
  EXPECT_TRUE(std::all_of(lines.begin() + 2, lines.end() - 1, [&](const auto& l) {
    return std::regex_match(l, stats);
  })) << out;
  std::smatch tally;
  ASSERT_TRUE(
      std::regex_match(lines.back(), tally, std::regex(R"(frames ([0-9]+) keyframes ([0-9]+) decoded \1 errors 0)")))
      << out;
  EXPECT_GE(std::stoi(tally[1]), 20);
  EXPECT_GE(std::stoi(tally[2]), 1);

  EXPECT_GT(std::filesystem::file_size(dir / "screen.h264"), 0u);
  const auto rgb = vtest::png_pixel(dir / "screen.png", RECT_X + RECT_W / 2, RECT_Y + RECT_H / 2);
  ASSERT_TRUE(rgb);
  EXPECT_NEAR((*rgb)[0], 255, 8);
  EXPECT_NEAR((*rgb)[1], 0, 8);
  EXPECT_NEAR((*rgb)[2], 0, 8);
}

}  // namespace
}  // namespace peers::test
