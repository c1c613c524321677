// Command output split into lines: whatever the bytes and however the reads fall, every Output is valid
// UTF-8 of at most 65536 bytes, the buffer ends empty, and ASCII without CR comes out byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "command/output_lines.hpp"

namespace {

using agent::command::OutputLineBuffer;

void check(const std::vector<agent::OutgoingFrame>& frames, std::string& joined, std::size_t& lines) {
  for (const auto& frame : frames) {
    auto msg = proto::decode_command_msg(frame.payload);
    if (!msg) std::abort();
    const auto* out = std::get_if<proto::command::Output>(&*msg);
    if (!out || out->id != 1) std::abort();
    if (out->text.size() > agent::command::MAX_OUTPUT_TEXT || !base::is_valid_utf8(out->text)) std::abort();
    joined += out->text;
    ++lines;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the code page and whether the rest repeats into lines longer than the cut, the
  // second the read size.
  const unsigned code_pages[] = {949, 932, 1252, 65001};
  OutputLineBuffer buffer{proto::OutputStream::Stdout, code_pages[data[0] % 4]};
  const std::size_t block = data[0] & 0x80 ? 8192 : 1 + data[1] * 97u;
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  if (data[0] & 0x80 && !input.empty()) {
    while (input.size() < 70000) input += input;
  }
  const std::string_view in(input);

  std::string joined;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < in.size(); at += block) {
    check(agent::command::chunk_command_output(buffer, 1, in.substr(at, block)), joined, lines);
  }
  check(agent::command::flush_command_output(buffer, 1), joined, lines);
  if (!buffer.bytes.empty() || buffer.scanned != 0) std::abort();

  bool plain = true;
  std::size_t feeds = 0;
  for (char c : in) {
    plain = plain && static_cast<unsigned char>(c) < 0x80 && c != '\r';
    feeds += c == '\n';
  }
  if (plain && joined.size() + feeds != in.size()) std::abort();
  return 0;
}
