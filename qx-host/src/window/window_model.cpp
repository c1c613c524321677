#include "window/window_model.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "texts.hpp"

namespace qx_host::window {

namespace {

constexpr float SECTION_GAP = 16;
constexpr float PROMPT_BUTTON_GAP = 20;
constexpr float SESSION_BUTTON_GAP = 14;
constexpr float NUMBER_GAP = 8;
constexpr float CHAT_LINE_GAP = 6;
constexpr float CHAT_INPUT_ROOM = 52;
constexpr float CHAT_MIN_HEIGHT = 60;

std::string fill(std::string_view pattern, std::string_view value) { return fmt::format(fmt::runtime(pattern), value); }

void heading(std::vector<Item>& items, std::string text) {
  items.emplace_back(Text{std::move(text), HEADING_SIZE, INK, Family::Semibold});
  items.emplace_back(Space{HEADING_GAP});
}

void body(std::vector<Item>& items, std::string text, Rgb colour) {
  items.emplace_back(Text{std::move(text), BODY_SIZE, colour, Family::Proportional});
}

struct PromptTexts {
  std::string_view heading;
  std::vector<std::string_view> lines;
  std::string_view accept;
};

PromptTexts prompt_texts(RequestKind kind) {
  switch (kind) {
    case RequestKind::Connect:
      return {texts::CONNECT_HEADING, {texts::CONNECT_LINE_1, texts::CONNECT_LINE_2}, texts::CONNECT_ACCEPT};
    case RequestKind::Call: return {texts::CALL_HEADING, {texts::CALL_LINE_1}, texts::CALL_ACCEPT};
    case RequestKind::Elevate:
      return {texts::ELEVATE_HEADING, {texts::ELEVATE_LINE_1, texts::ELEVATE_LINE_2}, texts::ELEVATE_ACCEPT};
    case RequestKind::Register:
      return {texts::REGISTER_HEADING, {texts::REGISTER_LINE_1, texts::REGISTER_LINE_2}, texts::REGISTER_ACCEPT};
  }
  return {texts::CONNECT_HEADING, {}, texts::CONNECT_ACCEPT};
}

void prompt_screen(std::vector<Item>& items, const Prompt& prompt) {
  const PromptTexts t = prompt_texts(prompt.kind);
  heading(items, fill(t.heading, shorten_viewer_name(prompt.name)));
  for (std::string_view line : t.lines) {
    if (!line.empty()) body(items, std::string(line), GREY);
  }
  items.emplace_back(Space{PROMPT_BUTTON_GAP});
  items.emplace_back(ButtonRow{{
      Button{std::string(t.accept), GREEN, GREEN, WHITE, Action::Accept},
      Button{std::string(texts::REFUSE), std::nullopt, WHITE, INK, Action::Refuse},
  }});
}

void session_screen(std::vector<Item>& items, const UiSnapshot& snapshot) {
  const std::string first = shorten_viewer_name(snapshot.peer_names.front());
  const std::size_t others = snapshot.peer_names.size() - 1;
  const std::string who = others == 0 ? fill(texts::SESSION_ONE_PEER, first)
                                      : fmt::format(fmt::runtime(texts::SESSION_MORE_PEERS), first, others);
  heading(items, fill(texts::SESSION_HEADING, who));
  std::string_view voice_line = texts::VOICE_NONE_LINE;
  if (snapshot.voice) {
    voice_line = *snapshot.voice == proto::VoiceMode::Call ? texts::VOICE_CALL_LINE : texts::VOICE_LISTEN_LINE;
  }
  body(items, std::string(voice_line), GREY);
  items.emplace_back(Space{SESSION_BUTTON_GAP});
  ButtonRow row{{Button{std::string(texts::DISCONNECT), RED, RED, WHITE, Action::Disconnect}}};
  if (snapshot.voice) {
    const auto text = *snapshot.voice == proto::VoiceMode::Call ? texts::END_CALL : texts::MUTE_SOUND;
    row.buttons.push_back(Button{std::string(text), std::nullopt, WHITE, INK, Action::StopVoice});
  }
  items.emplace_back(std::move(row));
}

// Logs a refused number once, not on every frame that draws it.
std::string_view checked_number(std::string_view grouped, WindowMemory& memory) {
  const std::string_view shown = shown_support_number(grouped);
  if (shown.empty() && !grouped.empty() && memory.refused_number != grouped) {
    memory.refused_number = std::string(grouped);
    base::log::warn("qx_host", texts::BAD_SUPPORT_NUMBER_LOG, base::quoted_for_log(grouped));
  }
  return shown;
}

void status_screen(std::vector<Item>& items, const UiSnapshot& snapshot, WindowMemory& memory) {
  struct Draw {
    std::vector<Item>& items;
    const UiSnapshot& snapshot;
    WindowMemory& memory;
    void operator()(const status::Connecting&) const {
      heading(items, std::string(texts::CONNECTING_HEADING));
      body(items, std::string(texts::CONNECTING_DETAIL), GREY);
    }
    void operator()(const status::Disconnected& d) const {
      heading(items, std::string(texts::DISCONNECTED_HEADING));
      body(items, d.reason, RED);
      body(items, std::string(texts::DISCONNECTED_DETAIL), GREY);
    }
    void operator()(const status::Waiting& w) const {
      body(items,
           snapshot.label.empty() ? std::string(texts::WAITING_CALL_OUT)
                                  : fill(texts::WAITING_CALL_OUT_LABEL, shorten_viewer_name(snapshot.label)),
           GREY);
      items.emplace_back(Space{NUMBER_GAP});
      items.emplace_back(Text{std::string(checked_number(w.number, memory)), NUMBER_SIZE, GREEN, Family::Semibold});
      items.emplace_back(Space{NUMBER_GAP});
      body(items, std::string(texts::WAITING_CLOSE_ENDS), GREY);
    }
  };
  std::visit(Draw{items, snapshot, memory}, snapshot.status);
}

ChatArea chat_area(const std::vector<ChatLine>& chat) {
  ChatArea area;
  if (chat.empty()) {
    area.empty_hint = Text{std::string(texts::CHAT_EMPTY), BODY_SIZE, GREY, Family::Proportional};
    return area;
  }
  for (const ChatLine& line : chat) {
    Text sender = line.from ? Text{shorten_viewer_name(*line.from), SENDER_SIZE, GREEN, Family::Proportional}
                            : Text{std::string(texts::CHAT_SELF), SENDER_SIZE, GREY, Family::Proportional};
    area.entries.push_back(ChatEntry{std::move(sender), Text{line.text, BODY_SIZE, INK, Family::Proportional}});
  }
  return area;
}

void window_commands(const UiSnapshot& snapshot, WindowMemory& memory, std::vector<WindowCommand>& out) {
  if (snapshot.quit) out.emplace_back(command::Close{});
  const auto viewer_lines = static_cast<std::size_t>(
      std::ranges::count_if(snapshot.chat, [](const ChatLine& l) { return l.from.has_value(); }));
  const std::uint8_t kind = snapshot.prompt ? static_cast<std::uint8_t>(snapshot.prompt->kind) : NO_REQUEST;
  if (snapshot.prompt && kind != memory.attention_kind) {
    out.emplace_back(command::Restore{});
    out.emplace_back(command::Focus{});
    out.emplace_back(command::Attention{});
  } else if (viewer_lines > memory.viewer_chat_count) {
    out.emplace_back(command::Attention{});
  }
  memory.attention_kind = kind;
  memory.viewer_chat_count = viewer_lines;
  const bool peers = !snapshot.peer_names.empty();
  if (peers != memory.tall) {
    memory.tall = peers;
    out.emplace_back(command::Resize{peers ? TALL_SIZE : SHORT_SIZE});
  }
}

bool arm(const UiSnapshot& snapshot, Clock::time_point now, WindowMemory& memory) {
  auto& shown = memory.shown_prompt;
  if (snapshot.prompt) {
    if (!shown.name || shown.kind != snapshot.prompt->kind || *shown.name != snapshot.prompt->name) {
      shown = {snapshot.prompt->kind, snapshot.prompt->name, now};
    }
  } else if (shown.name) {
    shown = {shown.kind, std::nullopt, now};
  }
  return now - shown.since > ARMING_DELAY;
}

}  // namespace

std::string shorten_viewer_name(std::string_view name) {
  const std::string valid = base::utf8_lossy(name);
  if (base::utf8_scalar_count(valid) <= NAME_LIMIT) return valid;
  std::string out(base::utf8_cut_scalars(valid, NAME_LIMIT - 1));
  out += "…";
  return out;
}

std::string_view shown_support_number(std::string_view grouped) {
  constexpr std::string_view FORM = "ddd ddd ddd";
  if (grouped.size() != FORM.size()) return {};
  for (std::size_t i = 0; i < FORM.size(); ++i) {
    const char c = grouped[i];
    const bool fits = FORM[i] == 'd' ? c >= '0' && c <= '9' : c == ' ';
    if (!fits) return {};
  }
  return grouped;
}

Frame start_error_frame(std::string_view error) {
  Frame frame;
  frame.screen = Screen::StartError;
  heading(frame.items, std::string(texts::START_ERROR_HEADING));
  body(frame.items, std::string(error), RED);
  return frame;
}

Frame host_frame(const UiSnapshot& snapshot, Clock::time_point now, WindowMemory& memory) {
  Frame frame;
  window_commands(snapshot, memory, frame.commands);
  frame.armed = arm(snapshot, now, memory);
  const bool peers = !snapshot.peer_names.empty();
  if (snapshot.prompt) {
    frame.screen = Screen::Prompt;
    prompt_screen(frame.items, *snapshot.prompt);
  } else if (peers) {
    frame.screen = Screen::Session;
    session_screen(frame.items, snapshot);
  } else {
    frame.screen = Screen::Status;
    status_screen(frame.items, snapshot, memory);
  }
  if (peers) {
    frame.items.emplace_back(Space{SECTION_GAP});
    frame.items.emplace_back(Separator{});
    frame.items.emplace_back(Space{CHAT_LINE_GAP});
    frame.items.emplace_back(chat_area(snapshot.chat));
  }
  return frame;
}

float chat_area_height(float available) { return std::max(available - CHAT_INPUT_ROOM, CHAT_MIN_HEIGHT); }

bool cut_chat_input(std::string& text) {
  const std::string_view kept = base::utf8_cut_scalars(text, CHAT_INPUT_LIMIT);
  if (kept.size() == text.size()) return false;
  text.resize(kept.size());
  return true;
}

void act_on_click(const Frame& frame, Action action, WindowActions& actions) {
  switch (action) {
    case Action::Accept:
    case Action::Refuse:
      if (frame.armed) actions.answer_consent(action == Action::Accept);
      return;
    case Action::Disconnect: actions.disconnect_all(); return;
    case Action::StopVoice: actions.stop_all_voice(); return;
  }
}

}  // namespace qx_host::window
