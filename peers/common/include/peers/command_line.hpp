#pragma once

// The command line of the stand-in programs, parsed by CLI11 the same way in each.

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace peers {

// Exit code of a wrong command line.
inline constexpr int USAGE_EXIT = 2;

// A count of milliseconds, at least one, that fits an unsigned long.
inline const CLI::Validator POSITIVE_MS(
    [](const std::string& text) -> std::string {
      unsigned long ms = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      return ec == std::errc() && end == text.data() + text.size() && ms > 0 ? "" : "needs a positive number";
    },
    "MS");

// For what CLI11 cannot check itself: "NAME: WHAT" and the hint to --help on standard error.
inline int usage_error(const CLI::App& app, std::string_view what) {
  std::cerr << app.get_name() << ": " << what << "\nRun with --help for more information.\n";
  return USAGE_EXIT;
}

// Parses the command line into `app`'s options. Returns the exit code when the program ends here: 0
// after --help, USAGE_EXIT after a wrong command line (with the reason on standard error).
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  }
  return std::nullopt;
}

}  // namespace peers
