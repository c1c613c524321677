#include "command/output_lines.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "platform/code_page.hpp"

namespace agent::command {

namespace {

constexpr bool has_double_byte_characters(unsigned code_page) {
  return code_page == 932 || code_page == 936 || code_page == 949 || code_page == 950 || code_page == 1361;
}

platform::CodePageDecoder& decoder_of(OutputLineBuffer& buffer) {
  if (!buffer.decoder) buffer.decoder = std::make_shared<platform::CodePageDecoder>(buffer.code_page);
  return *buffer.decoder;
}

// Cuts the pieces of a line longer than the limit off the front of `rest`.
void cut_long(OutputLineBuffer& buffer, std::uint32_t id, std::string_view& rest, std::vector<OutgoingFrame>& out) {
  const auto cut = output_cut_point(rest, buffer.code_page);
  emit_output_text(buffer.stream, id, rest.substr(0, cut), decoder_of(buffer), out);
  rest.remove_prefix(cut);
}

}  // namespace

OutgoingFrame command_frame(const proto::CommandMsg& msg) {
  return OutgoingFrame{proto::Channel::Command, proto::encode_command_msg(msg)};
}

OutgoingFrame encode_command_output(proto::OutputStream stream, std::uint32_t id, std::string text) {
  return command_frame(proto::CommandMsg(proto::command::Output{id, stream, std::move(text)}));
}

std::string decode_console_output(std::string_view bytes, platform::CodePageDecoder& decoder) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  auto decoded = decoder.decode(bytes);
  if (!decoded.empty()) return decoded;
  return base::utf8_lossy(bytes);
}

std::string decode_console_output(std::string_view bytes, unsigned code_page) {
  platform::CodePageDecoder decoder(code_page);
  return decode_console_output(bytes, decoder);
}

std::size_t output_cut_point(std::string_view bytes, unsigned code_page) {
  const auto window = bytes.substr(0, MAX_OUTPUT_TEXT);
  const auto ascii =
      std::find_if(window.rbegin(), window.rend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii != window.rend()) return static_cast<std::size_t>(window.rend() - ascii);
  if (base::is_valid_utf8(window)) return window.size();
  if (const auto valid = base::utf8_valid_up_to(window); valid > 0) return valid;
  const bool dbcs = has_double_byte_characters(code_page);
  std::size_t pos = 0;
  while (pos < window.size()) {
    const auto b = static_cast<unsigned char>(window[pos]);
    const std::size_t len = dbcs && b >= 0x81 && b <= 0xFE ? 2 : 1;
    if (pos + len > window.size()) break;
    pos += len;
  }
  return pos;
}

void emit_output_text(proto::OutputStream stream, std::uint32_t id, std::string_view bytes,
                      platform::CodePageDecoder& decoder, std::vector<OutgoingFrame>& out) {
  const auto text = decode_console_output(bytes, decoder);
  if (text.empty()) {
    out.push_back(encode_command_output(stream, id, {}));
    return;
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto piece = base::utf8_cut_bytes(rest, MAX_OUTPUT_TEXT);
    out.push_back(encode_command_output(stream, id, std::string(piece)));
    rest.remove_prefix(piece.size());
  }
}

std::vector<OutgoingFrame> chunk_command_output(OutputLineBuffer& buffer, std::uint32_t id, std::string_view bytes) {
  std::vector<OutgoingFrame> out;
  buffer.bytes.append(bytes);
  // Lines are taken off a view and the buffer is compacted once, so a block of many short lines costs
  // one move.
  std::string_view rest(buffer.bytes);
  std::size_t scanned = buffer.scanned;
  for (;;) {
    const auto lf = rest.find('\n', scanned);
    if (lf != std::string_view::npos) {
      auto line = rest.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit_output_text(buffer.stream, id, line, decoder_of(buffer), out);
      rest.remove_prefix(lf + 1);
      scanned = 0;
      continue;
    }
    if (rest.size() < MAX_OUTPUT_TEXT) {
      scanned = rest.size();
      break;
    }
    cut_long(buffer, id, rest, out);
    scanned = 0;
  }
  buffer.bytes.erase(0, buffer.bytes.size() - rest.size());
  buffer.scanned = scanned;
  return out;
}

std::vector<OutgoingFrame> flush_command_output(OutputLineBuffer& buffer, std::uint32_t id) {
  std::vector<OutgoingFrame> out;
  std::string_view rest(buffer.bytes);
  while (rest.size() > MAX_OUTPUT_TEXT) cut_long(buffer, id, rest, out);
  if (!rest.empty()) {
    if (rest.back() == '\r') rest.remove_suffix(1);
    emit_output_text(buffer.stream, id, rest, decoder_of(buffer), out);
  }
  buffer.bytes.clear();
  buffer.scanned = 0;
  return out;
}

}  // namespace agent::command
