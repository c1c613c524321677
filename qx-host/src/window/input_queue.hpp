#pragma once

// Keyboard input held back and handed to the toolkit frame by frame. The toolkit keeps only a key's
// current up/down state, so a press and its release that arrive in one batch of window events (as
// they do whenever the program is slow to wake) would cancel out and the key would never be seen;
// typed characters must also stay in order with the keys around them.

#include <algorithm>
#include <deque>
#include <variant>
#include <vector>

namespace qx_host::window {

struct KeyInput {
  int key = 0;
  int scancode = 0;
  int action = 0;  // the toolkit's press, release or repeat
  int mods = 0;
};
struct CharInput {
  unsigned codepoint = 0;
};
using Input = std::variant<KeyInput, CharInput>;

class InputQueue {
 public:
  // `repeat_action` is the action value of an auto-repeat, which changes no key's state.
  explicit InputQueue(int repeat_action) : repeat_action_(repeat_action) {}

  void push(Input input) { queue_.push_back(input); }
  [[nodiscard]] bool empty() const { return queue_.empty(); }

  // The inputs of the next frame, in arrival order. The frame ends before a key that already went up
  // or down in it, and before a character that follows a key change in it, so each frame sees every
  // press it is given and characters never jump over a key.
  [[nodiscard]] std::vector<Input> take_frame() {
    std::vector<Input> frame;
    std::vector<int> changed;
    while (!queue_.empty()) {
      const Input& next = queue_.front();
      if (const auto* key = std::get_if<KeyInput>(&next); key && key->action != repeat_action_) {
        if (std::ranges::find(changed, key->key) != changed.end()) break;
        changed.push_back(key->key);
      } else if (std::holds_alternative<CharInput>(next) && !changed.empty()) {
        break;
      }
      frame.push_back(next);
      queue_.pop_front();
    }
    return frame;
  }

 private:
  int repeat_action_;
  std::deque<Input> queue_;
};

}  // namespace qx_host::window
