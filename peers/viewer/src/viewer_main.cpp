// vantreska-viewer: the stand-in viewer as a program.
//
//   vantreska-viewer --relay HOST:PORT --fingerprint FP (--number N | --device ID) --name NAME
//                    [--wait-ms N] COMMAND
//
// Commands:
//   hello                ask for the PC, log in to its agent through the bridge, print the agent's name
//   voice call|listen    after the bridge, ask for a call or to listen; for --seconds send a WAV file
//                        (--send, PCM s16le mono 24 kHz) or a tone (--tone HZ) as voice frames, and
//                        write what arrives to --record as a WAV file
//   watch                log in and watch the screen for --seconds: the received H.264 to --h264, the
//                        last decoded picture to --png; prints "stream WxH ENCODER", "stats F fps K kbps
//                        R ms", "unavailable REASON: TEXT" as they come, then "frames N keyframes K
//                        decoded D errors E"
//   clipboard get        watch the screen and print the first clipboard text the PC sends (escaped)
//   clipboard set TEXT   watch the screen, send TEXT as this viewer's clipboard and keep watching for
//                        --seconds: on X the text lives with the PC's helper, which ends when nobody watches
//   input                watch the screen, send the --script steps (see peers/input_script.hpp) as input, and
//                        print the notices that come within --linger-ms
//   ctrl-alt-del         watch the screen, send Ctrl+Alt+Del, and print the notices that come within --linger-ms
//   privacy on|off       watch the screen, ask to blank it (with --lock, to lock local input too) or not,
//                        print the answer ("blank on|off, lock on|off" or "notice: TEXT") and keep watching
//                        for --seconds, since the PC lifts the blanking when nobody watches
//
// Exit codes: 0 done, 1 the request or the log-in failed (watch: or the session ended early, or no picture
// for --png), 2 a wrong command line.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/overload.hpp"
#include "peers/command_line.hpp"
#include "peers/input_script.hpp"
#include "peers/viewer.hpp"
#include "peers/watch.hpp"
#include "runtime/runtime.hpp"

namespace {

int fail(std::string_view what) {
  std::cerr << "vantreska-viewer: " << what << "\n";
  return 1;
}

// Waits for the bridge, showing what the PC's side says meanwhile.
std::optional<peers::BridgeInfo> wait_for_bridge(peers::ViewerRequest& request, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      fail("no answer in time");
      return std::nullopt;
    }
    auto ev = request.next_event(left);
    if (!ev) continue;
    bool done = false;
    std::optional<peers::BridgeInfo> bridge;
    // What the PC's side says is shown with its control characters escaped.
    std::visit(
        base::Overload{
            [&](peers::event::Bridged& e) {
              bridge = std::move(e.bridge);
              done = true;
            },
            [](const peers::event::Notice& e) { std::cerr << "notice: " << peers::terminal_text(e.text) << "\n"; },
            [](const peers::event::Chat& e) { std::cerr << "chat: " << peers::terminal_text(e.text) << "\n"; },
            [&](const peers::event::Denied& e) {
              fail(peers::deny_reason_text(e.reason));
              done = true;
            },
            [&](const peers::event::Gone&) {
              fail("the relay ended the request");
              done = true;
            },
            [&](const peers::event::Closed&) {
              fail("the relay ended the request");
              done = true;
            },
            [](const peers::event::VoiceOpened&) {},
            [](const peers::event::VoiceEnded&) {},
        },
        *ev);
    if (done) return bridge;
  }
}

using Pcm = std::vector<std::uint8_t>;
constexpr std::uint32_t VOICE_RATE = 24'000;
constexpr std::size_t VOICE_CHUNK = 960;  // 20 ms

std::uint32_t le32(const Pcm& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t le16(const Pcm& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

// The samples of a RIFF WAVE file in the voice format; nullopt for anything else.
std::optional<Pcm> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Pcm file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::uint32_t size = le32(file, at + 4);
    const std::size_t body = at + 8;
    if (size > file.size() - body) return std::nullopt;
    if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && size >= 16) {
      format_ok = le16(file, body) == 1 && le16(file, body + 2) == 1 && le32(file, body + 4) == VOICE_RATE &&
                  le16(file, body + 14) == 16;
    } else if (std::memcmp(file.data() + at, "data", 4) == 0) {
      if (!format_ok) return std::nullopt;
      return Pcm(file.begin() + static_cast<std::ptrdiff_t>(body),
                 file.begin() + static_cast<std::ptrdiff_t>(body + size));
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

bool write_wav(const std::string& path, const Pcm& pcm) {
  Pcm out;
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  };
  const auto put16 = [&](std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
  };
  const auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  tag("RIFF");
  put32(static_cast<std::uint32_t>(36 + pcm.size()));
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(1);
  put16(1);
  put32(VOICE_RATE);
  put32(VOICE_RATE * 2);
  put16(2);
  put16(16);
  tag("data");
  put32(static_cast<std::uint32_t>(pcm.size()));
  out.insert(out.end(), pcm.begin(), pcm.end());
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

Pcm tone(double hz, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * VOICE_RATE);
  Pcm pcm(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(12'000 * std::sin(2 * std::numbers::pi * hz * double(i) / VOICE_RATE));
    pcm[2 * i] = std::uint8_t(v & 0xFF);
    pcm[2 * i + 1] = std::uint8_t((v >> 8) & 0xFF);
  }
  return pcm;
}

// Watches the screen and waits until the PC's side answers on the video channel, which shows that its helper
// runs, so that what follows reaches it.
bool start_watching(peers::AgentSession& agent, std::chrono::milliseconds wait) {
  if (!agent.send_msg(proto::Channel::Video, proto::VideoMsg{proto::video::StartView{}})) {
    fail("the agent ended the connection");
    return false;
  }
  if (!agent.receive(proto::Channel::Video, wait)) {
    fail("no picture or notice from the PC in time");
    return false;
  }
  return true;
}

void print_video_msg(const proto::VideoMsg& msg) {
  std::visit(
      base::Overload{
          [](const proto::video::StreamStart& m) {
            std::cout << "stream " << m.width << "x" << m.height << " " << peers::terminal_text(m.encoder) << std::endl;
          },
          [](const proto::video::Stats& m) {
            std::cout << "stats " << unsigned(m.fps) << " fps " << m.kbps << " kbps " << m.rtt_ms << " ms" << std::endl;
          },
          [](const proto::video::Unavailable& m) {
            std::cout << "unavailable " << proto::screen_unavailable_name(m.reason) << ": "
                      << peers::terminal_text(m.message) << std::endl;
          },
          [](const proto::video::Notice& m) { std::cout << "notice: " << peers::terminal_text(m.text) << std::endl; },
          [](const auto&) {},
      },
      msg);
}

int watch(peers::AgentSession& agent, peers::WatchOptions options) {
  options.on_message = print_video_msg;
  auto report = peers::watch_screen(agent, options);
  if (!report) return fail(report.error().text);
  std::cout << "frames " << report->frames << " keyframes " << report->keyframes << " decoded " << report->decoded
            << " errors " << report->decode_errors.size() << std::endl;
  for (const auto& error : report->decode_errors) std::cerr << "decode: " << error << "\n";
  if (options.png_path && !report->last_picture) return fail("no picture was decoded");
  return 0;
}

std::string on_off(bool on) { return on ? "on" : "off"; }

// The first clipboard text the PC sends.
int clipboard_get(peers::AgentSession& agent, std::chrono::milliseconds wait) {
  auto text = agent.receive_msg<proto::ClipboardMsg>(proto::Channel::Clipboard, wait);
  if (!text) return fail("no clipboard text in time");
  std::cout << peers::terminal_text(std::get<proto::clipboard::Text>(*text).text) << std::endl;
  return 0;
}

// The PC's answer to a privacy request: its new state or its notice. An unchanged state sends nothing.
int privacy_request(peers::AgentSession& agent, bool blank, bool lock, std::chrono::milliseconds wait, double seconds) {
  if (!agent.send_msg(proto::Channel::Video, proto::VideoMsg{proto::video::SetPrivacy{blank, lock}})) {
    return fail("the agent ended the connection");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<std::string> answer;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    auto msg = agent.receive_msg<proto::VideoMsg>(proto::Channel::Video, std::chrono::milliseconds(100));
    if (!msg) continue;
    if (const auto* state = std::get_if<proto::video::PrivacyState>(&*msg)) {
      answer = "blank " + on_off(state->blank) + ", lock " + on_off(state->lock);
    } else if (const auto* notice = std::get_if<proto::video::Notice>(&*msg)) {
      answer = "notice: " + peers::terminal_text(notice->text);
    }
  }
  std::cout << answer.value_or("no change") << std::endl;
  if (blank || lock) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 0;
}

// Watches the screen, sends `events` once the screen has answered, and prints what the PC says meanwhile.
int send_input(peers::AgentSession& agent, const std::vector<proto::InputMsg>& events, std::chrono::milliseconds wait,
               std::chrono::milliseconds linger) {
  auto started = agent.send_msg(proto::Channel::Video, proto::VideoMsg{proto::video::StartView{}});
  if (!started) return fail(started.error().text);
  // Input before the screen answers would find no helper yet.
  auto first = agent.receive_msg<proto::VideoMsg>(proto::Channel::Video, wait);
  if (!first) return fail("the screen did not answer");
  if (const auto* u = std::get_if<proto::video::Unavailable>(&*first)) {
    std::cerr << "screen: " << proto::screen_unavailable_name(u->reason) << ": " << peers::terminal_text(u->message)
              << "\n";
  }
  for (const auto& event : events) {
    auto sent = agent.send_msg(proto::Channel::Input, event);
    if (!sent) return fail(sent.error().text);
  }
  const auto until = std::chrono::steady_clock::now() + linger;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    auto msg = agent.receive_msg<proto::VideoMsg>(proto::Channel::Video, left);
    if (!msg) continue;
    if (const auto* n = std::get_if<proto::video::Notice>(&*msg)) {
      std::cout << "notice: " << peers::terminal_text(n->text) << std::endl;
    }
  }
  (void)agent.send_msg(proto::Channel::Video, proto::VideoMsg{proto::video::StopView{}});  // leaving ends it too
  return 0;
}

// Waits for the PC's voice connection, showing what the PC's side says meanwhile.
bool wait_for_voice(peers::ViewerRequest& request, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = request.next_event(std::chrono::milliseconds(100));
    if (!ev) continue;
    if (std::holds_alternative<peers::event::VoiceOpened>(*ev)) return true;
    if (const auto* notice = std::get_if<peers::event::Notice>(&*ev)) {
      std::cerr << "notice: " << peers::terminal_text(notice->text) << "\n";
    } else if (!std::holds_alternative<peers::event::Chat>(*ev)) {
      fail("the PC ended the voice request");
      return false;
    }
  }
  fail("no answer in time");
  return false;
}

// Sends `source` paced as a microphone for `seconds` and keeps what arrives meanwhile.
Pcm talk(peers::ViewerRequest& request, const Pcm& source, double seconds) {
  Pcm heard;
  const auto rounds = static_cast<std::size_t>(seconds * 50);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rounds; ++i) {
    const std::size_t at = i * VOICE_CHUNK;
    if (at + VOICE_CHUNK <= source.size()) {
      (void)request.send_voice(std::span<const std::uint8_t>(source.data() + at, VOICE_CHUNK));
    }
    while (auto audio = request.next_voice(std::chrono::milliseconds(0))) {
      heard.insert(heard.end(), audio->begin(), audio->end());
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  return heard;
}

}  // namespace

int main(int argc, char** argv) {
  rt::ignore_sigpipe();
  peers::RelayAccess relay;
  std::optional<std::string> number;
  std::optional<std::string> device;
  std::string name;
  std::string command;
  unsigned long wait_ms = 300'000;

  CLI::App app("The stand-in viewer: asks the relay for a PC and talks to its agent.", "vantreska-viewer");
  app.add_option("--relay", relay.relay, "the relay's HOST:PORT")->required();
  app.add_option("--fingerprint", relay.fingerprint, "the relay certificate's fingerprint")->required();
  auto* number_option = app.add_option("--number", number, "a waiting PC's support number");
  auto* device_option = app.add_option("--device", device, "a registered PC's device id");
  number_option->excludes(device_option);
  app.add_option("--name", name, "the name the PC shows")->required();
  app.add_option("--wait-ms", wait_ms, "how long to wait for the PC to answer")
      ->check(peers::POSITIVE_MS)
      ->capture_default_str();
  std::string mode;
  std::string text;
  bool lock = false;
  std::string script;
  unsigned long linger_ms = 1000;
  std::optional<std::string> send_file;
  double tone_hz = 440;
  std::optional<std::string> record_file;
  double seconds = 5;
  app.add_option("command", command,
                 "hello: log in to the agent and print its name; voice: a call or listening; watch: the screen; "
                 "input: send --script; ctrl-alt-del: send Ctrl+Alt+Del; clipboard: get or set a text; privacy: "
                 "blank the screen or not")
      ->required()
      ->check(CLI::IsMember({"hello", "voice", "watch", "input", "ctrl-alt-del", "clipboard", "privacy"}));
  app.add_option("mode", mode, "voice: call or listen; clipboard: get or set; privacy: on or off");
  app.add_option("text", text, "for clipboard set: the text");
  app.add_flag("--lock", lock, "for privacy on: lock the PC's keyboard and mouse too");
  app.add_option("--send", send_file, "for voice: a WAV file (PCM s16le, mono, 24000 Hz) to send");
  app.add_option("--tone", tone_hz, "for voice: the tone sent without --send, in Hz")->capture_default_str();
  app.add_option("--record", record_file, "for voice: the WAV file for what arrives");
  app.add_option("--seconds", seconds,
                 "for voice: how long to talk; for watch, privacy and clipboard set: how long to watch")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  peers::WatchOptions watching;
  app.add_option("--h264", watching.h264_path, "for watch: the file for the received H.264 stream");
  app.add_option("--png", watching.png_path, "for watch: the PNG file for the last decoded picture");
  app.add_option("--script", script, "for input: the steps, one per line or ';'");
  app.add_option("--linger-ms", linger_ms, "for input and ctrl-alt-del: how long to print notices afterwards")
      ->capture_default_str();
  if (auto done = peers::parse_command_line(app, argc, argv)) return *done;
  if (!number && !device) return peers::usage_error(app, "--number or --device is required");
  peers::Target target =
      number ? peers::Target(peers::target::Number{*number}) : peers::Target(peers::target::Device{*device});
  const std::chrono::milliseconds wait(wait_ms);

  const auto modes = [&](std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), mode) != allowed.end();
  };
  if (command == "voice" && !modes({"call", "listen"})) return peers::usage_error(app, "voice needs call or listen");
  if (command == "clipboard" && !modes({"get", "set"})) return peers::usage_error(app, "clipboard needs get or set");
  if (command == "privacy" && !modes({"on", "off"})) return peers::usage_error(app, "privacy needs on or off");
  if ((command == "hello" || command == "watch" || command == "input" || command == "ctrl-alt-del") && !mode.empty()) {
    return peers::usage_error(app, command + " takes nothing more");
  }
  const bool sets_clipboard = command == "clipboard" && mode == "set";
  if (sets_clipboard && text.empty()) return peers::usage_error(app, "clipboard set needs a text");
  if (!sets_clipboard && !text.empty()) return peers::usage_error(app, "only clipboard set takes a text");
  std::vector<proto::InputMsg> events;
  if (command == "input") {
    auto parsed = peers::parse_input_script(script);
    if (!parsed) return peers::usage_error(app, parsed.error());
    if (parsed->empty()) return peers::usage_error(app, "input needs --script");
    events = std::move(*parsed);
  } else if (command == "ctrl-alt-del") {
    events.push_back(proto::input::CtrlAltDel{});
  }
  std::optional<Pcm> source;
  if (command == "voice") {
    source = send_file ? read_wav(*send_file) : tone(tone_hz, seconds);
    if (!source) return peers::usage_error(app, "--send needs a WAV file of PCM s16le, mono, 24000 Hz");
  }

  auto request = peers::ViewerRequest::connect(relay, std::move(target), name);
  if (!request) return fail(request.error().text);
  auto bridge = wait_for_bridge(*request, wait);
  if (!bridge) return 1;
  if (command == "voice") {
    auto asked = request->sound(mode == "call" ? proto::VoiceMode::Call : proto::VoiceMode::Listen);
    if (!asked) return fail(asked.error().text);
    if (!wait_for_voice(*request, wait)) return 1;
    const Pcm heard = talk(*request, *source, seconds);
    request->leave();
    if (record_file && !write_wav(*record_file, heard)) return fail("cannot write " + *record_file);
    return 0;
  }
  auto agent = peers::AgentSession::open(*bridge, name);
  if (!agent) return fail(agent.error().text);
  int code = 0;
  if (command == "hello") {
    std::cout << agent->agent_name() << std::endl;
  } else if (command == "watch") {
    std::cout << agent->agent_name() << std::endl;
    watching.duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    code = watch(*agent, std::move(watching));
  } else if (!events.empty()) {
    std::cout << agent->agent_name() << std::endl;
    code = send_input(*agent, events, wait, std::chrono::milliseconds(linger_ms));
  } else if (!start_watching(*agent, wait)) {
    code = 1;
  } else if (command == "clipboard" && mode == "get") {
    code = clipboard_get(*agent, wait);
  } else if (command == "clipboard") {
    if (!agent->send_msg(proto::Channel::Clipboard, proto::ClipboardMsg{proto::clipboard::Text{text}})) {
      code = fail("the agent ended the connection");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  } else {
    code = privacy_request(*agent, mode == "on", lock, wait, seconds);
  }
  agent->shutdown_send();
  request->leave();
  return code;
}
