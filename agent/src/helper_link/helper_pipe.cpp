#include "helper_link/helper_pipe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"

namespace agent::helper_link {

std::string helper_pipe_name() {
  const auto bytes = base::random_array<16>();
  return std::string(HELPER_PIPE_PREFIX) + base::to_hex(bytes);
}

base::Result<PipeSpot> fresh_pipe_spot(const std::filesystem::path& root) {
  auto name = helper_pipe_name();
  auto folder = platform::PrivateFolder::create_for_socket(root, name);
  if (!folder) return std::unexpected(folder.error());
  return PipeSpot{std::move(*folder), std::move(name)};
}

std::string not_attached_within(std::chrono::milliseconds limit) {
  return fmt::format("{} ({} ms 안에)", HELPER_NOT_ATTACHED, limit.count());
}
std::string not_attached_because(std::string_view error) { return fmt::format("{}: {}", HELPER_NOT_ATTACHED, error); }
std::string ended_before_attach(std::string_view status) {
  return fmt::format("{} (도우미가 먼저 끝남: {})", HELPER_NOT_ATTACHED, status);
}
std::string ended_before_attach_code(int code) {
  return fmt::format("{} (도우미가 먼저 끝남: 종료 코드 {})", HELPER_NOT_ATTACHED, code);
}

std::string exit_status_text(int how, int status) {
  if (how == CLD_EXITED) return fmt::format("exit code: {}", status);
  return fmt::format("signal: {}", status);
}

std::optional<std::string> ended_status(int pidfd) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::os_error_text(errno);
  if (info.si_pid == 0) return std::nullopt;
  return exit_status_text(info.si_code, info.si_status);
}

base::Result<void> check_pipe_client(const platform::PeerCredentials& client, pid_t helper, uid_t uid) {
  // The uid too: a pid alone could be a recycled one (the same text, as it is the same refusal).
  if (client.pid != helper || client.uid != uid) {
    return base::io_fail(base::IoKind::PermissionDenied, fmt::format(fmt::runtime(WRONG_CLIENT), client.pid, helper));
  }
  return {};
}

namespace {

// Readiness of the listener, through a duplicate so that the server keeps its own descriptor.
asio::awaitable<base::Result<void>> listener_readable(int listener) {
  auto ex = co_await asio::this_coro::executor;
  const int dup = ::fcntl(listener, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) co_return std::unexpected(base::IoError::from_errno(errno));
  asio::posix::stream_descriptor waiter(ex, dup);
  auto [ec] = co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read, rt::AS_TUPLE);
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  co_return base::Result<void>{};
}

}  // namespace

asio::awaitable<base::Result<platform::OwnedFd>> wait_helper_attach(platform::LocalSocketServer server,
                                                                    std::chrono::milliseconds limit, pid_t helper,
                                                                    uid_t uid) {
  auto ready = co_await rt::with_timeout(limit, listener_readable(server.fd()));
  if (!ready) co_return base::io_fail(base::IoKind::TimedOut, not_attached_within(limit));
  if (!*ready) co_return base::io_fail(ready->error().kind, not_attached_because(ready->error().text));
  auto client = server.accept_one();
  if (!client) co_return base::io_fail(client.error().kind, not_attached_because(client.error().text));
  auto peer = platform::peer_credentials(client->get());
  base::Result<void> checked = peer ? check_pipe_client(*peer, helper, uid) : std::unexpected(peer.error());
  if (!checked) {
    base::log::warn(IPC_LOG_TARGET, LOG_CLIENT_DROPPED, checked.error().text);
    co_return std::unexpected(checked.error());  // the client's connection closes here
  }
  co_return std::move(*client);
}

base::Result<StartedHelper> start_helper(const std::string& program, const std::string& pipe,
                                         std::optional<std::vector<std::string>> env, bool name_steps) {
  const auto step = [name_steps](std::string_view name, const base::IoError& error) {
    if (!name_steps) return error;
    return base::IoError{base::IoKind::Other, std::string(name) + error.text};
  };
  platform::SpawnRequest request;
  request.program = program;
  request.argv = {program, "helper", "--pipe", pipe};
  request.env = std::move(env);
  request.suspended = true;
  request.null_streams = true;
  auto child = platform::spawn_process(request);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid();
  if (pid <= 0) return base::io_fail(base::IoKind::Other, "도우미가 띄우자마자 끝남");
  auto watch = child->take_exit_watch();
  // Every failure from here drops the job or the unreleased child, and either kills the helper.
  auto job = platform::Job::create();
  if (!job) return std::unexpected(step("Job::create: ", job.error()));
  if (auto assigned = job->assign(*child); !assigned)
    return std::unexpected(step("Job::assign_pid: ", assigned.error()));
  if (auto resumed = platform::resume_process_main_thread(*child); !resumed) {
    return std::unexpected(step("resume: ", resumed.error()));
  }
  return StartedHelper{std::move(*job), std::move(watch), pid};
}

asio::awaitable<base::Result<HelperProcess>> helper_attached(base::Result<platform::OwnedFd> attached,
                                                             platform::Job job,
                                                             std::optional<std::uint32_t> console_session) {
  if (!attached) co_return std::unexpected(attached.error());
  auto ex = co_await asio::this_coro::executor;
  HelperPipe pipe(ex);
  std::error_code ec;
  pipe.assign(asio::local::stream_protocol(), attached->get(), ec);
  if (ec) co_return std::unexpected(base::io_error_from(ec));
  (void)attached->release();  // the socket owns it now
  co_return HelperProcess{std::move(job), console_session, std::move(pipe)};
}

}  // namespace agent::helper_link
