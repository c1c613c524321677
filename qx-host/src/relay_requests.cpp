#include "relay_requests.hpp"

#include "base/log.hpp"

namespace qx_host {

// Requests are not acted on yet: each is only noted.
void handle_relay_msg(HostShared&, proto::RelayMsg msg) {
  base::log::debug("qx_host", "relay request {} not handled", msg.index());
}

}  // namespace qx_host
