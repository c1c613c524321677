#pragma once

// Keyboard input held back and handed to the toolkit frame by frame. The toolkit looks only at the
// keys' state at the end of a frame, modifiers included: a press and its release in one frame cancel
// out, and ctrl released in the frame where v went down turns a paste into a plain v. That happens
// whenever the program is slow to wake and gets a batch of window events at once.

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

  // The inputs of the next frame, in arrival order: either characters, or one key going up or down.
  // Repeats change no state and go with either.
  [[nodiscard]] std::vector<Input> take_frame() {
    std::vector<Input> frame;
    bool changed = false;
    bool typed = false;
    while (!queue_.empty()) {
      const Input& next = queue_.front();
      if (const auto* key = std::get_if<KeyInput>(&next); key && key->action != repeat_action_) {
        if (changed || typed) break;
        changed = true;
      } else if (std::holds_alternative<CharInput>(next)) {
        if (changed) break;
        typed = true;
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
