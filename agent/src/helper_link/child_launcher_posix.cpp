#include <fcntl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "helper_link/launchers.hpp"
#include "platform/job.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"

namespace agent {
namespace helper_link {

namespace {

// How the child ended, once it has; the child stays unreaped (its lease reaps it).
asio::awaitable<std::string> child_end(platform::ExitWatch watch) {
  auto ex = co_await asio::this_coro::executor;
  const int dup = ::fcntl(watch.fd(), F_DUPFD_CLOEXEC, 3);
  if (dup >= 0) {
    asio::posix::stream_descriptor waiter(ex, dup);
    auto [ec] = co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read, rt::AS_TUPLE);
    if (ec) co_return base::io_error_from(ec).text;
  }
  auto status = ended_status(watch.fd());
  co_return status.value_or("exit code: -1");
}

}  // namespace

asio::awaitable<base::Result<HelperProcess>> launch_helper_as_child(std::string program, HelperLaunchTimings timings,
                                                                    PipeSpot spot) {
  const auto pipe_path = spot.path();
  auto server = platform::LocalSocketServer::listen(std::move(spot.folder), spot.name);
  if (!server) co_return std::unexpected(server.error());

  auto started = start_helper(program, pipe_path, std::nullopt, false);
  if (!started) co_return std::unexpected(started.error());

  auto attach = wait_helper_attach(std::move(*server), timings.attach_timeout, started->pid, ::geteuid());
  auto end = child_end(std::move(started->watch));
  auto raced = co_await rt::race(std::move(attach), std::move(end));
  if (raced.winner == 1) co_return base::io_fail(base::IoKind::Other, ended_before_attach(*raced.second));
  auto done = co_await helper_attached(std::move(*raced.first), std::move(started->job), std::nullopt);
  co_return done;
}

namespace {

asio::awaitable<base::Result<HelperProcess>> launch_fresh_child(std::string program, HelperLaunchTimings timings) {
  auto spot = fresh_pipe_spot(platform::local_socket_root());
  if (!spot) co_return std::unexpected(spot.error());
  auto launched = co_await launch_helper_as_child(std::move(program), timings, std::move(*spot));
  co_return launched;
}

}  // namespace
}  // namespace helper_link

ChildLauncher::ChildLauncher(std::string program, HelperLaunchTimings timings)
    : program_(std::move(program)), timings_(timings) {}

asio::awaitable<base::Result<HelperProcess>> ChildLauncher::launch() const {
  return helper_link::launch_fresh_child(program_, timings_);
}

}  // namespace agent
