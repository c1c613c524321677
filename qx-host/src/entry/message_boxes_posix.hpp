#pragma once

// The entry's message boxes on the user's own display: zenity, else xmessage. Without a display, or
// without either program, the text goes to standard error and a question counts as no.

#include "entry/entry.hpp"

namespace qx_host::entry {

class DesktopMessageBoxes : public MessageBoxes {
 public:
  void notice(std::string_view text) override;
  [[nodiscard]] bool question(std::string_view text) override;
  void error(std::string_view text) override;
};

}  // namespace qx_host::entry
