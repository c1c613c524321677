#include "peers/input_script.hpp"

#include <charconv>
#include <optional>

namespace peers {

namespace {

using namespace proto::input;

std::vector<std::string_view> words(std::string_view step) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < step.size()) {
    const auto start = step.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(step.find_first_of(" \t\r", start), step.size());
    out.push_back(step.substr(start, end - start));
    at = end;
  }
  return out;
}

std::optional<long long> number(std::string_view text, long long min, long long max) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<proto::PointerButton> button(std::string_view name) {
  if (name == "left") return proto::PointerButton::Left;
  if (name == "right") return proto::PointerButton::Right;
  if (name == "middle") return proto::PointerButton::Middle;
  if (name == "x1") return proto::PointerButton::X1;
  if (name == "x2") return proto::PointerButton::X2;
  return std::nullopt;
}

// The events of one step, or why it is wrong.
std::expected<std::vector<proto::InputMsg>, std::string> step_events(const std::vector<std::string_view>& w) {
  const auto& verb = w[0];
  const std::size_t n = w.size();
  if (verb == "move") {
    if (n != 3) return std::unexpected("move needs X and Y");
    const auto x = number(w[1], 0, 65535), y = number(w[2], 0, 65535);
    if (!x || !y) return std::unexpected("X and Y are 0..65535");
    return std::vector<proto::InputMsg>{MouseMove{std::uint16_t(*x), std::uint16_t(*y)}};
  }
  if (verb == "click" || verb == "down" || verb == "up") {
    if (n != 2) return std::unexpected(std::string(verb) + " needs a button");
    const auto b = button(w[1]);
    if (!b) return std::unexpected("buttons are left, right, middle, x1, x2");
    if (verb == "down") return std::vector<proto::InputMsg>{MouseButton{*b, true}};
    if (verb == "up") return std::vector<proto::InputMsg>{MouseButton{*b, false}};
    return std::vector<proto::InputMsg>{MouseButton{*b, true}, MouseButton{*b, false}};
  }
  if (verb == "key" || verb == "keydown" || verb == "keyup") {
    if (n < 2 || n > 4) return std::unexpected(std::string(verb) + " needs SCAN [ext] [vk=VK]");
    const auto scan = number(w[1], 0, 0xFFFF);
    if (!scan) return std::unexpected("SCAN is 0..0xFFFF");
    Key key{std::uint16_t(*scan), false, 0, true};
    for (std::size_t i = 2; i < n; ++i) {
      if (w[i] == "ext") {
        key.extended = true;
      } else if (w[i].starts_with("vk=")) {
        const auto vk = number(w[i].substr(3), 0, 0xFF);
        if (!vk) return std::unexpected("VK is 0..0xFF");
        key.vk = std::uint8_t(*vk);
      } else {
        return std::unexpected("unknown word " + std::string(w[i]));
      }
    }
    if (verb == "keydown") return std::vector<proto::InputMsg>{key};
    Key up = key;
    up.down = false;
    if (verb == "keyup") return std::vector<proto::InputMsg>{up};
    return std::vector<proto::InputMsg>{key, up};
  }
  if (verb == "wheel" || verb == "hwheel") {
    if (n != 2) return std::unexpected(std::string(verb) + " needs a delta");
    const auto d = number(w[1], -32768, 32767);
    if (!d) return std::unexpected("the delta is -32768..32767");
    return std::vector<proto::InputMsg>{Wheel{std::int16_t(*d), verb == "hwheel"}};
  }
  if (verb == "release-all" && n == 1) return std::vector<proto::InputMsg>{ReleaseAll{}};
  if (verb == "ctrl-alt-del" && n == 1) return std::vector<proto::InputMsg>{CtrlAltDel{}};
  return std::unexpected("unknown step " + std::string(verb));
}

}  // namespace

std::expected<std::vector<proto::InputMsg>, std::string> parse_input_script(std::string_view script) {
  std::vector<proto::InputMsg> out;
  std::size_t index = 0;
  std::size_t at = 0;
  while (at <= script.size()) {
    const auto end = std::min(script.find_first_of(";\n", at), script.size());
    const auto w = words(script.substr(at, end - at));
    at = end + 1;
    if (w.empty()) continue;
    ++index;
    auto events = step_events(w);
    if (!events) return std::unexpected("step " + std::to_string(index) + ": " + events.error());
    out.insert(out.end(), events->begin(), events->end());
  }
  return out;
}

}  // namespace peers
