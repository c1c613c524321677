#include "send_watching.hpp"

#include "runtime/race.hpp"

namespace agent {

asio::awaitable<SendOutcome> send_watching(const FrameSender& outgoing, const rt::CancellationToken& token,
                                           OutgoingFrame frame) {
  if (token.is_cancelled()) co_return SendOutcome::Cancelled;
  auto push = outgoing.async_push(std::move(frame));
  auto pushed = co_await rt::race(token, std::move(push));
  if (!pushed) co_return SendOutcome::Cancelled;
  co_return *pushed ? SendOutcome::Sent : SendOutcome::Closed;
}

}  // namespace agent
