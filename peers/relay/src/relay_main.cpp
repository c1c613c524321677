// vantreska-relay: the stand-in relay as a program, for the demo and for tests across processes.
//
//   vantreska-relay [--listen HOST:PORT] [--write-config FILE] [--setup-code CODE]... [--ping-interval-ms N]
//                   [--label TEXT] [--cert FILE --key FILE]
//
// Prints one line "listening HOST:PORT fingerprint FP" once it serves, then serves until SIGTERM or SIGINT.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "peers/relay.hpp"
#include "runtime/runtime.hpp"
#include "tlsid/atomic_file.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: vantreska-relay [--listen HOST:PORT] [--write-config FILE] [--setup-code CODE]...\n"
    "                       [--ping-interval-ms N] [--label TEXT] [--cert FILE --key FILE]\n";

int usage_error(std::string_view what) {
  std::cerr << "vantreska-relay: " << what << "\n" << USAGE;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  rt::ignore_sigpipe();
  peers::RelayOptions options;
  std::optional<std::string> config_file;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << USAGE;
      return 0;
    }
    if (i + 1 >= argc) return usage_error("unknown or incomplete option " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--write-config") {
      config_file = value;
    } else if (arg == "--setup-code") {
      options.setup_codes.push_back(value);
    } else if (arg == "--label") {
      options.label = value;
    } else if (arg == "--cert") {
      cert = value;
    } else if (arg == "--key") {
      key = value;
    } else if (arg == "--ping-interval-ms") {
      unsigned long ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || ms == 0) {
        return usage_error("--ping-interval-ms needs a positive number");
      }
      options.timings.ping_interval = std::chrono::milliseconds(ms);
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (cert.has_value() != key.has_value()) return usage_error("--cert and --key go together");
  if (cert) {
    auto identity = peers::load_identity(*cert, *key);
    if (!identity) {
      std::cerr << "vantreska-relay: " << identity.error().text() << "\n";
      return 1;
    }
    options.identity = std::move(*identity);
  }

  base::log::set_sink([](const base::log::Record& r) {
    std::cerr << base::log::level_name(r.level) << " " << r.target << ": " << r.message << "\n";
  });

  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto relay = peers::Relay::start(std::move(options));
  if (!relay) {
    std::cerr << "vantreska-relay: " << relay.error().text << "\n";
    return 1;
  }
  if (config_file) {
    if (auto written = tlsid::write_file_atomic(*config_file,
                                                peers::host_config_toml((*relay)->address(), (*relay)->fingerprint()));
        !written) {
      std::cerr << "vantreska-relay: " << *config_file << ": " << written.error().text << "\n";
      return 1;
    }
  }
  std::cout << "listening " << (*relay)->address() << " fingerprint " << (*relay)->fingerprint() << std::endl;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  (*relay)->stop();
  return 0;
}
