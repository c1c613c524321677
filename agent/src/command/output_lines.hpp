#pragma once

// A command's output bytes as Output messages: one per line without its line end, long lines cut into
// pieces of at most MAX_OUTPUT_TEXT bytes that never split a character, UTF-8 kept and anything else
// decoded from the console code page.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/outgoing.hpp"
#include "platform/code_page.hpp"
#include "proto/agent_msg.hpp"
#include "proto/frame.hpp"

namespace agent::command {

inline constexpr std::size_t MAX_OUTPUT_TEXT = 65536;

struct OutputLineBuffer {
  proto::OutputStream stream = proto::OutputStream::Stdout;
  unsigned code_page = 0;   // the console code page, for bytes that are not UTF-8
  std::string bytes;        // not yet turned into messages
  std::size_t scanned = 0;  // leading bytes known to hold no line feed
  // The converter for `code_page`, made on first use and kept for the job's life; its streams may share it.
  std::shared_ptr<platform::CodePageDecoder> decoder;
};

// The messages of every line these bytes complete (and of cut pieces), in order.
std::vector<OutgoingFrame> chunk_command_output(OutputLineBuffer& buffer, std::uint32_t id, std::string_view bytes);
// The messages of whatever is left; the buffer is empty after.
std::vector<OutgoingFrame> flush_command_output(OutputLineBuffer& buffer, std::uint32_t id);

// Appends the messages of one line or piece: one empty Output for empty text.
void emit_output_text(proto::OutputStream stream, std::uint32_t id, std::string_view bytes,
                      platform::CodePageDecoder& decoder, std::vector<OutgoingFrame>& out);
std::string decode_console_output(std::string_view bytes, platform::CodePageDecoder& decoder);
std::string decode_console_output(std::string_view bytes, unsigned code_page);
// Where a buffer of at least MAX_OUTPUT_TEXT bytes with no line feed is cut.
std::size_t output_cut_point(std::string_view bytes, unsigned code_page);
// A message of the Command channel, ready for the normal queue.
OutgoingFrame command_frame(const proto::CommandMsg& msg);
OutgoingFrame encode_command_output(proto::OutputStream stream, std::uint32_t id, std::string text);

}  // namespace agent::command
