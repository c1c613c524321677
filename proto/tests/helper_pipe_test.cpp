// Reading the helper pipe at either end: the message of a Control frame, and each way a frame is refused, with
// the same kind and text at both ends.

#include "proto/helper_pipe.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "message_checks.hpp"
#include "testing/run.hpp"
#include "testing/scripted_stream.hpp"

namespace {

using namespace proto;
using msgcheck::bytes;

template <class Msg>
base::Result<Msg> read_from(std::string_view wire) {
  asio::io_context io;
  vtest::ScriptedStream stream(io.get_executor());
  stream.add_chunk(bytes(wire));
  return vtest::run_to_end(io, read_pipe_message<Msg>(stream));
}

TEST(HelperPipe, EachEndReadsItsMessagesFromControlFrames) {
  const auto at_helper = read_from<AgentToHelper>("03 00 00 00 00 02 04");
  ASSERT_TRUE(at_helper) << at_helper.error().text;
  EXPECT_EQ(*at_helper, AgentToHelper(agent_to_helper::AddCredits{4}));
  const auto at_agent = read_from<HelperToAgent>("02 00 00 00 00 04");
  ASSERT_TRUE(at_agent) << at_agent.error().text;
  EXPECT_EQ(*at_agent, HelperToAgent(helper_to_agent::DisconnectAll{}));
}

TEST(HelperPipe, BothEndsRefuseAFrameAlike) {
  struct Case {
    std::string_view wire;
    base::IoKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"02 00 00 00 02 01", base::IoKind::InvalidData, "도우미 파이프에 Video 채널 프레임"},
      {"02 00 00 00 00 0B", base::IoKind::InvalidData,
       "도우미 메시지 해석 실패: Deserialization failed: unknown variant index"},
      {"03 00 00 00 00 04 00", base::IoKind::InvalidData,  // RequestKeyframe, DisconnectAll, and one byte more
       "도우미 메시지 해석 실패: The original data was not well encoded"},
      {"02 00 00 01", base::IoKind::InvalidData, "frame too large: 16777218"},
      {"02 00 00", base::IoKind::UnexpectedEof, "unexpected end of stream"},
  };
  for (const auto& c : cases) {
    const auto at_helper = read_from<AgentToHelper>(c.wire);
    const auto at_agent = read_from<HelperToAgent>(c.wire);
    ASSERT_FALSE(at_helper) << c.wire;
    ASSERT_FALSE(at_agent) << c.wire;
    EXPECT_EQ(at_helper.error().kind, c.kind) << c.wire;
    EXPECT_EQ(at_agent.error().kind, c.kind) << c.wire;
    EXPECT_EQ(at_helper.error().text, c.text) << c.wire;
    EXPECT_EQ(at_agent.error().text, c.text) << c.wire;
  }
}

}  // namespace
