#include "send_watching.hpp"

#include "runtime/race.hpp"

namespace agent {

asio::awaitable<SendOutcome> send_watching(const FrameSender& outgoing, const rt::CancellationToken& token,
                                           OutgoingFrame frame) {
  if (token.is_cancelled()) co_return SendOutcome::Cancelled;
  // Room at once is the common case; only a full queue needs the race.
  switch (outgoing.try_push_keeping(frame)) {
    case rt::PushResult::Pushed: co_return SendOutcome::Sent;
    case rt::PushResult::Closed: co_return SendOutcome::Closed;
    case rt::PushResult::Full: break;
  }
  auto push = outgoing.async_push(std::move(frame));
  auto pushed = co_await rt::race(token, std::move(push));
  if (!pushed) co_return SendOutcome::Cancelled;
  co_return *pushed ? SendOutcome::Sent : SendOutcome::Closed;
}

}  // namespace agent
