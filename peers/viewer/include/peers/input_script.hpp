#pragma once

// A viewer's input written as text, one step per line or ';':
//   move X Y                    X, Y in 0..65535 across the picture
//   click|down|up BUTTON        left, right, middle, x1, x2 (click = down then up)
//   key|keydown|keyup SCAN [ext] [vk=VK]   SCAN and VK decimal or 0x hex; key = down then up
//   wheel DELTA | hwheel DELTA  120 per notch, positive up or right
//   release-all | ctrl-alt-del

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent_msg.hpp"

namespace peers {

// The events in order, or "step N: why".
[[nodiscard]] std::expected<std::vector<proto::InputMsg>, std::string> parse_input_script(std::string_view script);

}  // namespace peers
