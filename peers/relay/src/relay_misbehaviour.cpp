#include "proto/codec.hpp"
#include "relay_impl.hpp"
#include "runtime/race.hpp"

namespace peers {

using namespace relay_detail;

std::optional<Misbehaviour> Relay::Impl::next_misbehaviour() {
  if (misbehaviours.empty()) return std::nullopt;
  const auto how = misbehaviours.front();
  misbehaviours.pop_front();
  return how;
}

asio::awaitable<bool> Relay::Impl::misbehave_on_reply(const std::shared_ptr<Link>& link,
                                                      std::optional<Misbehaviour> how, bool registration) {
  if (!how) co_return false;
  switch (*how) {
    case Misbehaviour::ReplyOutdated:
    case Misbehaviour::ReplyBusy:
    case Misbehaviour::ReplyRevoked: {
      proto::RelayMsg reply = *how == Misbehaviour::ReplyOutdated ? proto::RelayMsg(proto::relay::Outdated{})
                              : *how == Misbehaviour::ReplyBusy   ? proto::RelayMsg(proto::relay::Busy{})
                                                                  : proto::RelayMsg(proto::relay::Revoked{});
      co_await reply_and_close(link, std::move(reply));
      co_return true;
    }
    case Misbehaviour::ReplyPing: {
      if (!registration) {
        send_host(link, proto::relay::Ping{});
        co_return false;
      }
      proto::RelayMsg ping = proto::relay::Ping{};
      co_await reply_and_close(link, std::move(ping));
      co_return true;
    }
    case Misbehaviour::ReplyLate:
      co_await rt::race(link->closed_token(), rt::sleep(timings().late_reply));
      co_return link->is_closed();
    case Misbehaviour::OversizeFrame:
      link->send(proto::Channel::Control, proto::Bytes(proto::LINK_MAX_FRAME + 1, 0));
      break;
    case Misbehaviour::OtherChannel:
      link->send(proto::Channel::Command, proto::encode_relay_msg(proto::relay::Ping{}));
      break;
    case Misbehaviour::UnknownVariant:
      link->send(proto::Channel::Control, proto::Bytes{std::variant_size_v<proto::RelayMsg::variant>});
      break;
    case Misbehaviour::Silent: break;
    default: co_return false;  // StopReading acts later; the connection-level ones acted already
  }
  co_await drain(link);
  forget(link);
  co_return true;
}

}  // namespace peers
