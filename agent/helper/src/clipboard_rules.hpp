#pragma once

// When clipboard text crosses between this desktop and the viewers, apart from any window system: what is
// published, what is written, how foreign bytes become text, and how a large text is cut into pieces.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "helper_texts.hpp"
#include "part_thread.hpp"

namespace helper {

struct ClipboardTimings {
  // How long an owner may take to answer, and between two pieces of a large text.
  std::chrono::milliseconds owner_answer{1000};
  // How long a reader of our text may take to ask for the next piece before we give up on it.
  std::chrono::milliseconds reader_answer{5000};
  // How long the end waits for a clipboard manager to take our text: well within the agent's wait for the
  // helper's end.
  std::chrono::milliseconds manager_answer{1000};
  // How a connection the desktop lost is made again.
  ReconnectTimings reconnect;
};

// How the bytes of a foreign clipboard are encoded.
enum class ForeignEncoding { Utf8, Latin1 };

// The text of a foreign clipboard: cut at the first NUL, invalid UTF-8 as U+FFFD, Latin-1 as UTF-8.
std::string text_from_foreign(std::string_view bytes, ForeignEncoding encoding);

// Whether a local text is handed to the viewers: only while enabled, 1..max_len UTF-8 bytes, and not the
// text last published or written.
bool accept_local(std::string_view text, bool enabled, const std::optional<std::string>& last, std::size_t max_len);

// Whether a viewer's text is written: only while enabled, at most max_len bytes, and not the text last
// published or written.
bool accept_viewer(std::string_view text, bool enabled, const std::optional<std::string>& last, std::size_t max_len);

// The largest foreign clipboard that is read at all: the limit and one terminating NUL.
constexpr std::size_t foreign_bytes_cap(std::size_t max_len) { return max_len + 1; }

// Latin-1 for a text whose every character has one; nullopt otherwise.
std::optional<std::string> latin1_from_utf8(std::string_view utf8);

// A text of `total` bytes goes in one piece up to `chunk`, else in pieces of `chunk` bytes, then an empty
// piece that ends it.
constexpr bool needs_pieces(std::size_t total, std::size_t chunk) { return total > chunk; }
// The size of the piece at `offset`; 0 once everything is sent (the closing piece).
constexpr std::size_t piece_size(std::size_t total, std::size_t offset, std::size_t chunk) {
  return offset >= total ? 0 : (total - offset < chunk ? total - offset : chunk);
}

}  // namespace helper
