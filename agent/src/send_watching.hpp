#pragma once

#include <asio/awaitable.hpp>

#include "agent/outgoing.hpp"
#include "runtime/cancellation.hpp"

namespace agent {

enum class SendOutcome { Sent, Closed, Cancelled };

// Waits for room in the queue while watching the token, which is checked first.
asio::awaitable<SendOutcome> send_watching(const FrameSender& outgoing, const rt::CancellationToken& token,
                                           OutgoingFrame frame);

}  // namespace agent
