#include "host_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "relay_requests.hpp"
#include "runtime/race.hpp"
#include "texts.hpp"

namespace qx_host {

namespace {

// On one strand: the session, its reader and its writes share the connection.
asio::awaitable<void> loop_on_strand(std::shared_ptr<HostShared> shared, rt::CancellationToken token,
                                     std::shared_ptr<rt::BlockingPool> pool, HostLoopOptions options,
                                     Outbox::Receiver outbox) {
  for (;;) {
    RelayNet net{options.timings, options.resolve, pool};
    auto session = run_relay_session(shared, outbox, std::move(net), options.system_info);
    auto ended = co_await rt::race(token, std::move(session));
    if (!ended) break;
    base::log::info("qx_host", texts::RELAY_DISCONNECTED_LOG, ended->text);
    shared->set_status(ended->text);
    auto delay = rt::sleep(ended->delay);
    const bool waited = co_await rt::race(token, std::move(delay));
    if (!waited) break;
  }
  // `outbox` goes with this frame: what is queued from now on is discarded.
}

}  // namespace

asio::awaitable<RelaySessionError> run_relay_session(std::shared_ptr<HostShared> shared, Outbox::Receiver& outbox,
                                                     RelayNet net, SystemInfoSource describe) {
  SessionHost host;
  host.config = shared->config;
  host.host_role = [shared] { return shared->host_role(); };
  host.handle_relay_msg = [shared](proto::RelayMsg msg) { handle_relay_msg(*shared, std::move(msg)); };
  host.system_info = std::move(describe);
  auto serving = serve_relay_session(std::move(host), outbox, std::move(net));
  auto ended = co_await std::move(serving);
  co_return ended;
}

asio::awaitable<void> run_host_loop(std::shared_ptr<HostShared> shared, rt::CancellationToken token,
                                    rt::RuntimeHandle runtime, HostLoopOptions options) {
  auto outbox = shared->take_outbox_rx();
  if (!outbox) co_return;
  shared->set_runtime(runtime);
  auto strand = asio::make_strand(runtime.executor);
  const auto grace = options.sessions_grace;
  auto loop = loop_on_strand(shared, std::move(token), runtime.pool, std::move(options), std::move(*outbox));
  co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  // Every session runs its ending while the runtime still runs.
  auto ending = shared->sessions.end_all(grace);
  co_await std::move(ending);
}

}  // namespace qx_host
