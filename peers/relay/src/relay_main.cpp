// vantreska-relay: the stand-in relay as a program, for the demo and for tests across processes.
//
//   vantreska-relay [--listen HOST:PORT] [--write-config FILE] [--setup-code CODE]... [--ping-interval-ms N]
//                   [--label TEXT] [--cert FILE --key FILE]
//
// Prints one line "listening HOST:PORT fingerprint FP" once it serves, then serves until SIGTERM or SIGINT.

#include <signal.h>

#include <iostream>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "peers/command_line.hpp"
#include "peers/relay.hpp"
#include "platform/atomic_file.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  rt::ignore_sigpipe();
  peers::RelayOptions options;
  std::optional<std::string> config_file;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  unsigned long ping_interval_ms = options.timings.ping_interval.count();

  CLI::App app("The stand-in relay: joins hosts with viewers on one TLS 1.3 port.", "vantreska-relay");
  app.add_option("--listen", options.listen, "HOST:PORT to listen on")->capture_default_str();
  app.add_option("--write-config", config_file, "write a host configuration for this relay to FILE");
  app.add_option("--setup-code", options.setup_codes, "a setup code that registers one PC, once")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--ping-interval-ms", ping_interval_ms, "between pings on a control connection")
      ->check(peers::POSITIVE_MS)
      ->capture_default_str();
  app.add_option("--label", options.label, "the label hosts show")->capture_default_str();
  auto* cert_option = app.add_option("--cert", cert, "certificate FILE, PEM or DER");
  auto* key_option = app.add_option("--key", key, "private key FILE, PEM or DER");
  cert_option->needs(key_option);
  key_option->needs(cert_option);
  if (auto done = peers::parse_command_line(app, argc, argv)) return *done;
  options.timings.ping_interval = std::chrono::milliseconds(ping_interval_ms);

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
    if (auto written = platform::write_file_atomic(
            *config_file, peers::host_config_toml((*relay)->address(), (*relay)->fingerprint()));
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
