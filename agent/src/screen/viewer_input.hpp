#pragma once

// What a viewer holds down, so that its keys and buttons are let go when it stops or leaves.

#include <vector>

#include "proto/agent_msg.hpp"

namespace agent::screen {

// Key and button releases (and ReleaseAll) pass while the PC holds viewers' input back.
bool passes_input_hold(const proto::InputMsg& event);
// A Key or MouseButton with down false.
bool is_release(const proto::InputMsg& event);

class HeldInput {
 public:
  // The events to forward for `event`: itself, or for ReleaseAll one release per held key, then per button.
  std::vector<proto::InputMsg> track(const proto::InputMsg& event);
  // One Key up per held key, then one MouseButton up per held button, each in press order; forgets them all.
  std::vector<proto::InputMsg> release_events();

 private:
  struct HeldKey {
    std::uint16_t scan = 0;
    bool extended = false;
    std::uint8_t vk = 0;
    bool operator==(const HeldKey&) const = default;
  };
  std::vector<HeldKey> keys_;
  std::vector<proto::PointerButton> buttons_;
};

}  // namespace agent::screen
