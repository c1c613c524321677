#include "window/window_model.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "text_rules.hpp"
#include "texts.hpp"

namespace qx_host::window {
namespace {

using namespace std::chrono_literals;

const Clock::time_point T0 = Clock::time_point{} + 1h;

UiSnapshot waiting() {
  UiSnapshot s;
  s.status = status::Waiting{"123 456 789"};
  return s;
}

UiSnapshot with_prompt(RequestKind kind, std::string name, std::vector<std::string> peers = {}) {
  UiSnapshot s = waiting();
  s.prompt = Prompt{kind, std::move(name)};
  s.peer_names = std::move(peers);
  return s;
}

std::vector<Text> texts_of(const Frame& f) {
  std::vector<Text> out;
  for (const Item& i : f.items) {
    if (const auto* t = std::get_if<Text>(&i)) out.push_back(*t);
  }
  return out;
}

std::vector<Button> buttons_of(const Frame& f) {
  for (const Item& i : f.items) {
    if (const auto* r = std::get_if<ButtonRow>(&i)) return r->buttons;
  }
  return {};
}

const ChatArea* chat_of(const Frame& f) {
  for (const Item& i : f.items) {
    if (const auto* c = std::get_if<ChatArea>(&i)) return c;
  }
  return nullptr;
}

TEST(WindowModel, ArmingNeedsMoreThan400ms) {
  struct Case {
    std::chrono::milliseconds after;
    bool armed;
  };
  for (const Case& c : {Case{0ms, false}, Case{399ms, false}, Case{400ms, false}, Case{401ms, true}}) {
    WindowMemory memory(T0 - 1h);
    const UiSnapshot s = with_prompt(RequestKind::Connect, "담당자");
    EXPECT_FALSE(host_frame(s, T0, memory).armed);
    EXPECT_EQ(host_frame(s, T0 + c.after, memory).armed, c.armed) << c.after.count();
  }
}

TEST(WindowModel, ArmingRestartsOnKindOrNameChangeOrAGap) {
  struct Case {
    const char* what;
    UiSnapshot second;
    bool gap;  // a frame with nothing pending between the two
    bool armed_at_500;
  };
  const Case cases[] = {
      {"same kind and name", with_prompt(RequestKind::Connect, "kim"), false, true},
      {"other kind", with_prompt(RequestKind::Call, "kim"), false, false},
      {"other name", with_prompt(RequestKind::Connect, "lee"), false, false},
      {"name differing in case", with_prompt(RequestKind::Connect, "Kim"), false, false},
      {"same again after a gap", with_prompt(RequestKind::Connect, "kim"), true, false},
  };
  for (const Case& c : cases) {
    WindowMemory memory(T0);
    (void)host_frame(with_prompt(RequestKind::Connect, "kim"), T0, memory);
    if (c.gap) (void)host_frame(waiting(), T0 + 300ms, memory);
    (void)host_frame(c.second, T0 + 300ms, memory);
    EXPECT_EQ(host_frame(c.second, T0 + 500ms, memory).armed, c.armed_at_500) << c.what;
  }
}

TEST(WindowModel, ClicksOnConsentButtonsActOnlyWhenArmed) {
  struct Recorder : WindowActions {
    std::vector<std::string> calls;
    void answer_consent(bool accept) override { calls.push_back(accept ? "accept" : "refuse"); }
    void disconnect_all() override { calls.push_back("disconnect"); }
    void stop_all_voice() override { calls.push_back("stop voice"); }
    void send_chat(std::string text) override { calls.push_back("chat " + text); }
  };
  Frame unarmed;
  Frame armed;
  armed.armed = true;
  Recorder r;
  for (Action a : {Action::Accept, Action::Refuse, Action::Disconnect, Action::StopVoice}) act_on_click(unarmed, a, r);
  for (Action a : {Action::Accept, Action::Refuse}) act_on_click(armed, a, r);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"disconnect", "stop voice", "accept", "refuse"}));
}

TEST(WindowModel, AttentionOnANewRequestKindOrMoreViewerLines) {
  using Cmds = std::vector<WindowCommand>;
  const Cmds kind_change{command::Restore{}, command::Focus{}, command::Attention{}};
  const Cmds attention{command::Attention{}};
  auto chat = [](int viewer_lines, int own_lines) {
    UiSnapshot s = waiting();
    s.peer_names = {"kim"};
    for (int i = 0; i < own_lines; ++i) s.chat.push_back(ChatLine{"mine", std::nullopt});
    for (int i = 0; i < viewer_lines; ++i) s.chat.push_back(ChatLine{"theirs", "kim"});
    return s;
  };
  auto prompt_in = [](UiSnapshot s, RequestKind k) {
    s.prompt = Prompt{k, "kim"};
    return s;
  };
  struct Case {
    const char* what;
    std::vector<UiSnapshot> before;
    UiSnapshot now;
    Cmds expected;
  };
  const Case cases[] = {
      {"first request", {chat(0, 0)}, prompt_in(chat(0, 0), RequestKind::Connect), kind_change},
      {"same kind again", {prompt_in(chat(0, 0), RequestKind::Call)}, prompt_in(chat(0, 0), RequestKind::Call), {}},
      {"next request of another kind",
       {prompt_in(chat(0, 0), RequestKind::Call)},
       prompt_in(chat(0, 0), RequestKind::Elevate),
       kind_change},
      {"same kind after a frame without one",
       {prompt_in(chat(0, 0), RequestKind::Call), chat(0, 0)},
       prompt_in(chat(0, 0), RequestKind::Call),
       kind_change},
      {"kind change wins over more chat", {chat(1, 0)}, prompt_in(chat(2, 0), RequestKind::Connect), kind_change},
      {"a viewer line more", {chat(1, 0)}, chat(2, 0), attention},
      {"a viewer line more under a shown prompt",
       {prompt_in(chat(1, 0), RequestKind::Connect)},
       prompt_in(chat(2, 0), RequestKind::Connect),
       attention},
      {"own lines only", {chat(1, 0)}, chat(1, 3), {}},
      {"fewer viewer lines", {chat(3, 0)}, chat(2, 0), {}},
      {"back up after shrinking", {chat(3, 0), chat(1, 0)}, chat(2, 0), attention},
      {"log at its cap, a viewer line replaced by one", {chat(5, 195)}, chat(5, 195), {}},
      {"request gone", {prompt_in(chat(0, 0), RequestKind::Connect)}, chat(0, 0), {}},
  };
  for (const Case& c : cases) {
    WindowMemory memory(T0);
    memory.tall = true;  // keeps size commands out of these cases
    for (const UiSnapshot& s : c.before) (void)host_frame(s, T0, memory);
    EXPECT_EQ(host_frame(c.now, T0, memory).commands, c.expected) << c.what;
  }
}

TEST(WindowModel, AttentionMemoryUsesTheSentinelWithoutARequest) {
  WindowMemory memory(T0);
  EXPECT_EQ(memory.attention_kind, NO_REQUEST);
  (void)host_frame(with_prompt(RequestKind::Register, "kim"), T0, memory);
  EXPECT_EQ(memory.attention_kind, 3);
  (void)host_frame(waiting(), T0, memory);
  EXPECT_EQ(memory.attention_kind, NO_REQUEST);
}

TEST(WindowModel, SizeChangesOnlyWhenPeersAppearOrAllGo) {
  auto peers = [](std::size_t n) {
    UiSnapshot s = waiting();
    for (std::size_t i = 0; i < n; ++i) s.peer_names.push_back("p" + std::to_string(i));
    return s;
  };
  WindowMemory memory(T0);
  using Cmds = std::vector<WindowCommand>;
  EXPECT_EQ(host_frame(peers(0), T0, memory).commands, Cmds{});
  EXPECT_EQ(host_frame(peers(1), T0, memory).commands, Cmds{command::Resize{TALL_SIZE}});
  EXPECT_EQ(host_frame(peers(2), T0, memory).commands, Cmds{});
  EXPECT_EQ(host_frame(peers(0), T0, memory).commands, Cmds{command::Resize{SHORT_SIZE}});
  EXPECT_EQ(host_frame(peers(0), T0, memory).commands, Cmds{});
}

TEST(WindowModel, QuitClosesFirst) {
  WindowMemory memory(T0);
  UiSnapshot s = with_prompt(RequestKind::Connect, "kim", {"lee"});
  s.quit = true;
  const Frame f = host_frame(s, T0, memory);
  ASSERT_FALSE(f.commands.empty());
  EXPECT_EQ(f.commands.front(), WindowCommand{command::Close{}});
  EXPECT_EQ(f.commands.back(), WindowCommand{command::Resize{TALL_SIZE}});
}

TEST(WindowModel, ShortenViewerName) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abcdefghijkl", "abcdefghijkl"},
      {"abcdefghijklm", "abcdefghijk…"},
      {"김담당김담당김담당김담당", "김담당김담당김담당김담당"},
      {"김담당김담당김담당김담당자", "김담당김담당김담당김담…"},
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀…"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_viewer_name(c.in), c.out) << c.in;
}

TEST(WindowModel, PromptTextsAndButtonsPerKind) {
  struct Case {
    RequestKind kind;
    std::string heading;
    std::vector<std::string> lines;
    std::string accept;
  };
  const Case cases[] = {
      {RequestKind::Connect,
       "김담당 님이 연결하려고 합니다",
       {"허용하면 이 PC의 화면과 소리, 파일, 프로그램을 다룰 수 있습니다.", "모르는 사람이면 거절하세요."},
       "허용"},
      {RequestKind::Call, "김담당 님이 전화를 걸었습니다", {"받으면 이 PC의 마이크로 이야기할 수 있습니다."}, "받기"},
      {RequestKind::Elevate,
       "김담당 님이 관리자 권한을 요청했습니다",
       {"다음에 뜨는 윈도우 확인 창에서 [예]를 누르면 다시 켜집니다.", "그 뒤 연결을 한 번 더 허용해 주세요."},
       "계속"},
      {RequestKind::Register,
       "김담당 님이 이 PC를 등록하려고 합니다",
       {"등록하면 앞으로는 묻지 않고 언제든 이 PC에 연결할 수 있습니다.",
        "그만두려면 [설치된 앱]에서 'Vantreska 상시 연결'을 지우세요."},
       "등록"},
  };
  for (const Case& c : cases) {
    WindowMemory memory(T0);
    const Frame f = host_frame(with_prompt(c.kind, "김담당"), T0, memory);
    EXPECT_EQ(f.screen, Screen::Prompt);
    const auto t = texts_of(f);
    ASSERT_EQ(t.size(), 1 + c.lines.size());
    EXPECT_EQ(t[0], (Text{c.heading, 22, INK, Family::Semibold}));
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(t[1 + i], (Text{c.lines[i], 15, GREY}));
    EXPECT_EQ(buttons_of(f), (std::vector<Button>{{c.accept, GREEN, GREEN, WHITE, Action::Accept},
                                                  {"거절", std::nullopt, WHITE, INK, Action::Refuse}}));
    EXPECT_EQ(chat_of(f), nullptr);
  }
}

TEST(WindowModel, PromptNameIsShortened) {
  WindowMemory memory(T0);
  const auto t = texts_of(host_frame(with_prompt(RequestKind::Call, "abcdefghijklmnop"), T0, memory));
  EXPECT_EQ(t[0].text, "abcdefghijk… 님이 전화를 걸었습니다");
}

TEST(WindowModel, PromptReplacesTheSessionScreenAndKeepsTheChat) {
  WindowMemory memory(T0);
  const Frame f = host_frame(with_prompt(RequestKind::Call, "kim", {"kim"}), T0, memory);
  EXPECT_EQ(f.screen, Screen::Prompt);
  for (const Button& b : buttons_of(f)) EXPECT_NE(b.action, Action::Disconnect);
  ASSERT_NE(chat_of(f), nullptr);
}

TEST(WindowModel, SessionHeadingVoiceLineAndButtons) {
  struct Case {
    std::vector<std::string> peers;
    std::optional<proto::VoiceMode> voice;
    std::string heading;
    std::string voice_line;
    std::vector<Button> buttons;
  };
  const Button hang_up{"끊기", RED, RED, WHITE, Action::Disconnect};
  const Case cases[] = {
      {{"김담당"}, std::nullopt, "김담당 님이 원격 지원 중입니다", "이 PC의 화면을 보고 다룰 수 있습니다.", {hang_up}},
      {{"김담당", "이담당", "박담당"},
       proto::VoiceMode::Call,
       "김담당 님 외 2명이 원격 지원 중입니다",
       "통화 중입니다. 마이크가 켜져 있습니다.",
       {hang_up, {"통화 끝내기", std::nullopt, WHITE, INK, Action::StopVoice}}},
      {{"abcdefghijklm", "b"},
       proto::VoiceMode::Listen,
       "abcdefghijk… 님 외 1명이 원격 지원 중입니다",
       "이 PC에서 나는 소리도 함께 듣고 있습니다.",
       {hang_up, {"소리 끄기", std::nullopt, WHITE, INK, Action::StopVoice}}},
  };
  for (const Case& c : cases) {
    WindowMemory memory(T0);
    UiSnapshot s = waiting();
    s.peer_names = c.peers;
    s.voice = c.voice;
    const Frame f = host_frame(s, T0, memory);
    EXPECT_EQ(f.screen, Screen::Session);
    const auto t = texts_of(f);
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], (Text{c.heading, 22, INK, Family::Semibold}));
    EXPECT_EQ(t[1], (Text{c.voice_line, 15, GREY}));
    EXPECT_EQ(buttons_of(f), c.buttons);
  }
}

TEST(WindowModel, StatusScreens) {
  struct Case {
    HostStatus status;
    std::string label;
    std::vector<Text> texts;
  };
  const Case cases[] = {
      {status::Connecting{},
       "",
       {{"연결하는 중입니다", 22, INK, Family::Semibold}, {"잠시만 기다려 주세요.", 15, GREY}}},
      {status::Disconnected{"서버와의 연결이 끊겼습니다."},
       "",
       {{"연결되어 있지 않습니다", 22, INK, Family::Semibold},
        {"서버와의 연결이 끊겼습니다.", 15, RED},
        {"저절로 다시 연결합니다.", 15, GREY}}},
      {status::Waiting{"123 456 789"},
       "",
       {{"이 번호를 담당자에게 불러 주세요.", 15, GREY},
        {"123 456 789", 54, GREEN, Family::Semibold},
        {"창을 닫으면 원격 지원이 끝납니다.", 15, GREY}}},
      {status::Waiting{"123 456 789"},
       "가나다라마바사아자차카타파",
       {{"이 번호를 가나다라마바사아자차카… 담당자에게 불러 주세요.", 15, GREY},
        {"123 456 789", 54, GREEN, Family::Semibold},
        {"창을 닫으면 원격 지원이 끝납니다.", 15, GREY}}},
  };
  for (const Case& c : cases) {
    WindowMemory memory(T0);
    UiSnapshot s;
    s.status = c.status;
    s.label = c.label;
    const Frame f = host_frame(s, T0, memory);
    EXPECT_EQ(f.screen, Screen::Status);
    EXPECT_EQ(texts_of(f), c.texts);
    EXPECT_TRUE(buttons_of(f).empty());
  }
}

// A number the relay sends that is not nine ASCII digits is drawn as a missing number would be: the
// number's line is empty, every other item stays as it is with a valid number, and the number is
// logged once, quoted.
TEST(WindowModel, SupportNumberOnlyWhenNineAsciiDigits) {
  std::vector<std::string> logged;
  base::log::set_sink([&](const base::log::Record& r) { logged.emplace_back(r.message); });
  WindowMemory valid_memory(T0);
  const Frame valid = host_frame(waiting(), T0, valid_memory);
  const std::string hostile[] = {
      "12345678",
      "1234567890",
      "12345\n6789",
      "123\n456\n789\n",
      "123\u202e456789",
      "１２３４５６７８９",
      "١٢٣٤٥٦٧٨٩",
      "12345678\x7f",
      std::string(4000, '9'),
      std::string("123\0"
                  "45678",
                  9),
  };
  for (const std::string& raw : hostile) {
    logged.clear();
    WindowMemory memory(T0);
    UiSnapshot s;
    s.status = status::Waiting{group_by_three(raw)};
    const Frame f = host_frame(s, T0, memory);
    ASSERT_EQ(f.items.size(), valid.items.size()) << raw;
    for (std::size_t i = 0; i < f.items.size(); ++i) {
      const auto* text = std::get_if<Text>(&valid.items[i]);
      if (text && text->text == "123 456 789") {
        EXPECT_EQ(f.items[i], (Item{Text{"", NUMBER_SIZE, GREEN, Family::Semibold}})) << raw;
      } else {
        EXPECT_EQ(f.items[i], valid.items[i]) << raw << " item " << i;
      }
    }
    (void)host_frame(s, T0 + 1s, memory);
    ASSERT_EQ(logged.size(), 1u) << raw;
    EXPECT_EQ(logged[0],
              "지원 번호가 아홉 자리 숫자가 아니어서 보이지 않음: " + base::quoted_for_log(group_by_three(raw)));
  }
  base::log::clear_sink();
  EXPECT_EQ(shown_support_number("000 000 000"), "000 000 000");
  EXPECT_EQ(shown_support_number(""), "");
}

TEST(WindowModel, ChatLog) {
  WindowMemory memory(T0);
  UiSnapshot s = waiting();
  s.peer_names = {"kim"};
  const Frame without_lines = host_frame(s, T0, memory);
  const ChatArea* empty = chat_of(without_lines);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->empty_hint, (Text{"담당자에게 할 말을 아래에 쓰세요.", 15, GREY}));

  s.chat = {{"안녕하세요", "abcdefghijklmn"}, {"%s%n {{}}", std::nullopt}};
  const Frame f = host_frame(s, T0, memory);
  const ChatArea* area = chat_of(f);
  ASSERT_NE(area, nullptr);
  EXPECT_FALSE(area->empty_hint);
  EXPECT_EQ(area->entries, (std::vector<ChatEntry>{{{"abcdefghijk…", 13, GREEN}, {"안녕하세요", 15, INK}},
                                                   {{"나", 13, GREY}, {"%s%n {{}}", 15, INK}}}));
}

TEST(WindowModel, StartErrorShowsOnlyTheError) {
  const Frame f = start_error_frame("vantreska.toml을 읽지 못했습니다: x");
  EXPECT_EQ(f.screen, Screen::StartError);
  EXPECT_EQ(texts_of(f), (std::vector<Text>{{"프로그램을 시작하지 못했습니다", 22, INK, Family::Semibold},
                                            {"vantreska.toml을 읽지 못했습니다: x", 15, RED}}));
  EXPECT_TRUE(f.commands.empty());
  EXPECT_FALSE(f.armed);
}

TEST(WindowModel, ChatAreaHeight) {
  struct Case {
    float available, height;
  };
  for (const Case& c : {Case{300, 248}, Case{113, 61}, Case{112, 60}, Case{100, 60}, Case{0, 60}, Case{-20, 60}}) {
    EXPECT_EQ(chat_area_height(c.available), c.height) << c.available;
  }
}

TEST(WindowModel, ChatInputIsCutTo600CodePoints) {
  struct Case {
    std::string in;
    bool cut;
    std::size_t bytes_after;
  };
  const Case cases[] = {
      {std::string(600, 'a'), false, 600},
      {std::string(700, 'a'), true, 600},
      {[] {
         std::string s;
         for (int i = 0; i < 601; ++i) s += "가";
         return s;
       }(),
       true, 1800},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(cut_chat_input(text), c.cut);
    EXPECT_EQ(text.size(), c.bytes_after);
  }
}

}  // namespace
}  // namespace qx_host::window
