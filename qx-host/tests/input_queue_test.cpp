#include "window/input_queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qx_host::window {
namespace {

constexpr int RELEASE = 0, PRESS = 1, REPEAT = 2;
constexpr int ENTER = 257, CTRL = 341, V = 86;

// One frame as text: "+k" a press, "-k" a release, "~k" a repeat, "'c" a character.
std::string frame_text(const std::vector<Input>& frame) {
  std::string text;
  for (const Input& input : frame) {
    if (!text.empty()) text += ' ';
    if (const auto* key = std::get_if<KeyInput>(&input)) {
      text += key->action == PRESS ? '+' : key->action == RELEASE ? '-' : '~';
      text += std::to_string(key->key);
    } else {
      text += '\'';
      text += static_cast<char>(std::get<CharInput>(input).codepoint);
    }
  }
  return text;
}

std::vector<std::string> frames(const std::vector<Input>& batch) {
  InputQueue queue(REPEAT);
  for (const Input& input : batch) queue.push(input);
  std::vector<std::string> out;
  while (!queue.empty()) out.push_back(frame_text(queue.take_frame()));
  return out;
}

KeyInput key(int k, int action) { return {k, 0, action, 0}; }

TEST(InputQueue, SplitsOneBatchSoEveryPressIsSeen) {
  struct Case {
    const char* name;
    std::vector<Input> batch;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases{
      {"enter pressed and released at once", {key(ENTER, PRESS), key(ENTER, RELEASE)}, {"+257", "-257"}},
      {"ctrl+v keeps ctrl down with v",
       {key(CTRL, PRESS), key(V, PRESS), key(V, RELEASE), key(CTRL, RELEASE)},
       {"+341", "+86", "-86", "-341"}},
      // The order xdotool sends: ctrl must still be down at the end of v's frame.
      {"ctrl let go before v",
       {key(CTRL, PRESS), key(V, PRESS), key(CTRL, RELEASE), key(V, RELEASE)},
       {"+341", "+86", "-341", "-86"}},
      {"repeats change nothing",
       {key(V, PRESS), key(V, REPEAT), key(V, REPEAT), key(V, RELEASE)},
       {"+86 ~86 ~86", "-86"}},
      {"characters stay behind the enter before them",
       {CharInput{'a'}, key(ENTER, PRESS), key(ENTER, RELEASE), CharInput{'b'}},
       {"'a", "+257", "-257", "'b"}},
      // A character in ctrl's frame would be dropped as a shortcut.
      {"a character is not in a frame that presses ctrl",
       {CharInput{'a'}, key(CTRL, PRESS), CharInput{'b'}},
       {"'a", "+341", "'b"}},
      {"characters alone go in one frame", {CharInput{'h'}, CharInput{'i'}}, {"'h 'i"}},
  };
  for (const Case& c : cases) EXPECT_EQ(frames(c.batch), c.frames) << c.name;
}

// Ctrl came alone in an earlier wake-up; v's press and ctrl's release then arrived together.
TEST(InputQueue, CtrlLetGoInTheBatchOfVIsNotInVsFrame) {
  InputQueue queue(REPEAT);
  queue.push(key(CTRL, PRESS));
  EXPECT_EQ(frame_text(queue.take_frame()), "+341");
  for (const KeyInput& input : {key(V, PRESS), key(CTRL, RELEASE), key(V, RELEASE)}) queue.push(input);
  EXPECT_EQ(frame_text(queue.take_frame()), "+86");
  EXPECT_EQ(frame_text(queue.take_frame()), "-341");
}

TEST(InputQueue, AnEmptyQueueGivesAnEmptyFrame) {
  InputQueue queue(REPEAT);
  EXPECT_TRUE(queue.take_frame().empty());
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace qx_host::window
