// The stand-in viewer's input script: every step kind, and the errors that name the step.

#include "peers/input_script.hpp"

#include <gtest/gtest.h>

namespace peers {
namespace {

using namespace proto::input;
using proto::PointerButton;

TEST(InputScript, StepsBecomeEventsInOrder) {
  const auto events = parse_input_script(
      "move 0 0; move 65535 0x8000\n"
      "click left; down x1; up x2\n"
      "key 0x1e; keydown 0x38 ext vk=0x15; keyup 0 vk=19\n"
      "wheel -120; hwheel 30\n"
      "release-all ; ctrl-alt-del;;\n");
  ASSERT_TRUE(events) << events.error();
  const std::vector<proto::InputMsg> expected{
      MouseMove{0, 0},
      MouseMove{65535, 0x8000},
      MouseButton{PointerButton::Left, true},
      MouseButton{PointerButton::Left, false},
      MouseButton{PointerButton::X1, true},
      MouseButton{PointerButton::X2, false},
      Key{0x1E, false, 0, true},
      Key{0x1E, false, 0, false},
      Key{0x38, true, 0x15, true},
      Key{0, false, 19, false},
      Wheel{-120, false},
      Wheel{30, true},
      ReleaseAll{},
      CtrlAltDel{},
  };
  EXPECT_EQ(*events, expected);
}

TEST(InputScript, AWrongStepIsNamed) {
  struct Case {
    std::string_view script;
    std::string error;
  };
  const Case cases[] = {
      {"move 1", "step 1: move needs X and Y"},        {"move 0 0; move 65536 0", "step 2: X and Y are 0..65535"},
      {"click", "step 1: click needs a button"},       {"down back", "step 1: buttons are left, right, middle, x1, x2"},
      {"key 0x1g", "step 1: SCAN is 0..0xFFFF"},       {"key 1 vk=256", "step 1: VK is 0..0xFF"},
      {"key 1 shift", "step 1: unknown word shift"},   {"wheel 40000", "step 1: the delta is -32768..32767"},
      {"\n\nscroll 1", "step 1: unknown step scroll"},
  };
  for (const auto& c : cases) {
    const auto events = parse_input_script(c.script);
    ASSERT_FALSE(events) << c.script;
    EXPECT_EQ(events.error(), c.error) << c.script;
  }
}

}  // namespace
}  // namespace peers
