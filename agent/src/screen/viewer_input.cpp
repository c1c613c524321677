#include "screen/viewer_input.hpp"

#include <algorithm>

#include "base/overload.hpp"

namespace agent::screen {

bool is_release(const proto::InputMsg& event) {
  if (const auto* key = std::get_if<proto::input::Key>(&event)) return !key->down;
  if (const auto* button = std::get_if<proto::input::MouseButton>(&event)) return !button->down;
  return false;
}

bool passes_input_hold(const proto::InputMsg& event) {
  return is_release(event) || std::holds_alternative<proto::input::ReleaseAll>(event);
}

std::vector<proto::InputMsg> HeldInput::track(const proto::InputMsg& event) {
  return std::visit(base::Overload{
                        [&](const proto::input::MouseButton& b) -> std::vector<proto::InputMsg> {
                          if (b.down) {
                            if (std::find(buttons_.begin(), buttons_.end(), b.button) == buttons_.end())
                              buttons_.push_back(b.button);
                          } else {
                            std::erase(buttons_, b.button);
                          }
                          return {event};
                        },
                        [&](const proto::input::Key& k) -> std::vector<proto::InputMsg> {
                          const HeldKey held{k.scan, k.extended, k.vk};
                          if (k.down) {
                            if (std::find(keys_.begin(), keys_.end(), held) == keys_.end()) keys_.push_back(held);
                          } else {
                            std::erase(keys_, held);
                          }
                          return {event};
                        },
                        [&](const proto::input::ReleaseAll&) { return release_events(); },
                        [&](const auto&) -> std::vector<proto::InputMsg> { return {event}; },
                    },
                    static_cast<const proto::InputMsg::variant&>(event));
}

std::vector<proto::InputMsg> HeldInput::release_events() {
  std::vector<proto::InputMsg> out;
  out.reserve(keys_.size() + buttons_.size());
  for (const auto& k : keys_) out.emplace_back(proto::input::Key{k.scan, k.extended, k.vk, false});
  for (const auto b : buttons_) out.emplace_back(proto::input::MouseButton{b, false});
  keys_.clear();
  buttons_.clear();
  return out;
}

}  // namespace agent::screen
