#include "link.hpp"

#include "base/log.hpp"
#include "peers/streams.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"

namespace peers::relay_detail {

Link::Link(std::shared_ptr<tlsid::TlsStream> stream, Queue::Sender out, std::chrono::milliseconds linger)
    : stream_(std::move(stream)), out_(std::move(out)), linger_(linger) {}

std::shared_ptr<Link> Link::start(std::shared_ptr<tlsid::TlsStream> stream, std::chrono::milliseconds linger) {
  auto [sender, receiver] = Queue::make();
  auto ex = stream->get_executor();
  std::shared_ptr<Link> link(new Link(std::move(stream), std::move(sender), linger));
  rt::spawn(ex, write_loop(link, std::move(receiver)));
  return link;
}

bool Link::send(proto::Channel channel, proto::Bytes payload) {
  if (finishing_ || is_closed()) return false;
  if (backlog_ + payload.size() > MAX_BACKLOG) {
    base::log::info(LOG, "a peer fell {} bytes behind; its connection is closed", backlog_);
    close();
    return false;
  }
  const auto size = payload.size();
  if (out_.try_push(Out{channel, std::move(payload), false}) != rt::PushResult::Pushed) return false;
  backlog_ += size;
  return true;
}

void Link::finish() {
  if (finishing_ || is_closed()) return;
  finishing_ = true;
  (void)out_.try_push(Out{proto::Channel::Control, {}, true});
}

void Link::close() {
  if (is_closed()) return;
  closed_.cancel();
  out_.close();
  stream_->close();
}

void Link::end() {
  if (!finishing_ || flushed_) close();
}

asio::awaitable<void> Link::write_loop(std::shared_ptr<Link> self, Queue::Receiver rx) {
  for (;;) {
    auto item = co_await rx.async_pop();
    if (!item || self->is_closed()) break;
    if (item->finish) {
      co_await shutdown_send(*self->stream_);
      self->flushed_ = true;
      co_await rt::race(self->closed_, rt::sleep(self->linger_));
      break;
    }
    auto written = co_await proto::write_frame(*self->stream_, item->channel, item->payload);
    self->backlog_ -= item->payload.size();
    if (!written) break;
  }
  self->close();
}

}  // namespace peers::relay_detail
