#pragma once

// The customer window without its toolkit: from one snapshot, the time and what the last frame left
// behind, what this frame draws, whether the consent buttons act, and which window commands to send.
// The view only draws what this says and hands clicks back through `act_on_click`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host_shared.hpp"

namespace qx_host::window {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds ARMING_DELAY{400};
inline constexpr std::size_t CHAT_INPUT_LIMIT = 600;  // code points
inline constexpr std::size_t NAME_LIMIT = 12;         // scalar values shown of a name
inline constexpr std::uint8_t NO_REQUEST = 255;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
inline constexpr Size SHORT_SIZE{460, 230};
inline constexpr Size TALL_SIZE{460, 520};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb GREEN{11, 107, 87};
inline constexpr Rgb GREY{88, 101, 97};
inline constexpr Rgb RED{179, 38, 30};
inline constexpr Rgb INK{23, 33, 31};
inline constexpr Rgb BORDER{201, 210, 206};
inline constexpr Rgb WHITE{255, 255, 255};

// Points of the text styles.
inline constexpr float HEADING_SIZE = 22;
inline constexpr float HEADING_GAP = 6;
inline constexpr float BODY_SIZE = 15;
inline constexpr float SENDER_SIZE = 13;
inline constexpr float NUMBER_SIZE = 54;
inline constexpr float BUTTON_SIZE = 16;
inline constexpr float PANEL_MARGIN = 28;
inline constexpr float BUTTON_WIDTH = 120;
inline constexpr float BUTTON_HEIGHT = 44;
inline constexpr float BUTTON_GAP = 8;

enum class Family { Proportional, Semibold };

struct Text {
  std::string text;
  float size = BODY_SIZE;
  Rgb colour = INK;
  Family family = Family::Proportional;
  bool operator==(const Text&) const = default;
};
struct Space {
  float points = 0;
  bool operator==(const Space&) const = default;
};
struct Separator {
  bool operator==(const Separator&) const = default;
};

enum class Action { Accept, Refuse, Disconnect, StopVoice };

struct Button {
  std::string text;
  std::optional<Rgb> border;  // none: border grey at rest
  Rgb background = WHITE;
  Rgb text_colour = INK;
  Action action = Action::Accept;
  bool operator==(const Button&) const = default;
};
// Buttons side by side, BUTTON_GAP apart.
struct ButtonRow {
  std::vector<Button> buttons;
  bool operator==(const ButtonRow&) const = default;
};

struct ChatEntry {
  Text sender;
  Text text;  // wraps
  bool operator==(const ChatEntry&) const = default;
};
// The chat log, the scroll area over it and the input below it; the area's height comes from the
// space left (chat_area_height).
struct ChatArea {
  std::optional<Text> empty_hint;  // shown when there are no lines
  std::vector<ChatEntry> entries;
  bool operator==(const ChatArea&) const = default;
};

using Item = std::variant<Text, Space, Separator, ButtonRow, ChatArea>;

namespace command {
struct Close {
  bool operator==(const Close&) const = default;
};
struct Restore {  // un-minimise
  bool operator==(const Restore&) const = default;
};
struct Focus {  // bring to front with the keyboard focus
  bool operator==(const Focus&) const = default;
};
struct Attention {  // informational
  bool operator==(const Attention&) const = default;
};
struct Resize {
  Size size;
  bool operator==(const Resize&) const = default;
};
}  // namespace command
using WindowCommand =
    std::variant<command::Close, command::Restore, command::Focus, command::Attention, command::Resize>;

enum class Screen { StartError, Prompt, Session, Status };

struct Frame {
  Screen screen = Screen::Status;
  std::vector<Item> items;  // top to bottom, left-aligned
  bool armed = false;       // the consent buttons act
  std::vector<WindowCommand> commands;
};

// What one frame leaves for the next.
struct WindowMemory {
  struct ShownPrompt {
    RequestKind kind = RequestKind::Connect;
    std::optional<std::string> name;
    Clock::time_point since;
  };
  ShownPrompt shown_prompt;
  std::uint8_t attention_kind = NO_REQUEST;
  std::size_t viewer_chat_count = 0;
  bool tall = false;
  std::optional<std::string> refused_number;  // last support number not shown, logged once

  explicit WindowMemory(Clock::time_point created) : shown_prompt{RequestKind::Connect, std::nullopt, created} {}
};

// More than 12 scalar values: the first 11 and "…".
std::string shorten_viewer_name(std::string_view name);
// The support number as the waiting screen draws it: the grouped text of exactly nine ASCII digits
// ("123 456 789"), else empty, as for a missing number, so nothing from the relay can reflow the window.
std::string_view shown_support_number(std::string_view grouped);
// The frame of a window that could not start: the heading and the error, nothing else, no command.
Frame start_error_frame(std::string_view error);
// One frame of a running window; updates `memory`.
Frame host_frame(const UiSnapshot& snapshot, Clock::time_point now, WindowMemory& memory);
// Height of the chat log's scroll area from the height still available above it.
float chat_area_height(float available);
// Cuts the chat input to CHAT_INPUT_LIMIT code points; true when it was longer.
bool cut_chat_input(std::string& text);

// What the window does to the session.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  virtual void answer_consent(bool accept) = 0;
  virtual void disconnect_all() = 0;
  virtual void stop_all_voice() = 0;
  virtual void send_chat(std::string text) = 0;
};

// A clicked button of `frame`: consent answers only while armed.
void act_on_click(const Frame& frame, Action action, WindowActions& actions);

}  // namespace qx_host::window
