#pragma once

// The host loop against the stand-in relay, with timings that suit it.

#include "host_loop.hpp"
#include "host_services.hpp"
#include "support.hpp"

namespace qx_host::test {

inline void stand_in_services(HostServices& services) {
  services.relay = fast_timings();
  services.relay.connect = 5s;
  services.relay.write = 5s;
  services.agent.shutdown_grace = 200ms;
}

inline HostLoopOptions stand_in_loop_options() {
  HostLoopOptions options;
  options.timings = fast_timings();
  options.timings.read = 60s;  // the stand-in relay pings rarely
  options.timings.connect = 5s;
  options.timings.write = 5s;
  options.system_info = [] { return proto::SystemInfo{"pc", "Linux", "kim", false, std::nullopt}; };
  return options;
}

}  // namespace qx_host::test
