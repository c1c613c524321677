// The elevated side of the desktop hand-over for the tests: takes the caller's desktop as a program elevated
// through pkexec does, then writes what it can reach into a file.
//
//   desktop_probe [desktop arguments] ARGS... OUT RUNTIME_FOLDERS
//       OUT gets "refused: <error>", or one line for each of DISPLAY, XAUTHORITY (the contents of the file it
//       names), PULSE_SERVER, PKEXEC_UID and HOME ("-" when unset) and the arguments left.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/elevation.hpp"

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "-";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return 2;
  const platform::DesktopRoots roots{args.back()};
  args.pop_back();
  std::ofstream out(args.back());
  args.pop_back();
  auto taken = platform::take_caller_desktop(args, roots);
  if (!taken) {
    out << "refused: " << taken.error().text << "\n";
    return 1;
  }
  std::string xauthority = "-";
  if (const char* path = std::getenv("XAUTHORITY")) {
    std::ifstream file(path);
    std::stringstream contents;
    contents << file.rdbuf();
    xauthority = contents.str();
  }
  out << "DISPLAY " << variable("DISPLAY") << "\nXAUTHORITY " << xauthority << "\nPULSE_SERVER "
      << variable("PULSE_SERVER") << "\nPKEXEC_UID " << variable("PKEXEC_UID") << "\nHOME " << variable("HOME")
      << "\nargs";
  for (const auto& a : args) out << " " << a;
  out << "\n";
  return 0;
}
