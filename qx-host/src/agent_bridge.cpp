#include "agent_bridge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <optional>

#include "agent/screen_session.hpp"
#include "agent/server.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "host_services.hpp"
#include "platform/atomic_file.hpp"
#include "relay_connection.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "text_rules.hpp"
#include "texts.hpp"
#include "tlsid/identity.hpp"
#include "tlsid/splice.hpp"

namespace qx_host {

namespace {

constexpr std::string_view LOG_TARGET = "qx_host";

using asio::ip::tcp;

TextResult<OwnedTempDir> make_temp_dir() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return text_error(base::os_error_text(ec.value()));
  std::string pattern = (base / (std::string(AGENT_DIR_PREFIX) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return text_error(base::os_error_text(errno));
  OwnedTempDir dir(pattern);
  auto owner = platform::write_file_atomic(dir.path() / AGENT_DIR_OWNER_FILE, std::to_string(::getpid()) + "\n");
  if (!owner) return text_error(owner.error().text);
  return dir;
}

// The owner's pid, when the folder's owner file holds one.
std::optional<pid_t> agent_dir_owner(const std::filesystem::path& dir) {
  const std::string path = (dir / AGENT_DIR_OWNER_FILE).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[32];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

asio::awaitable<void> copy_both_ways(RelayStream& relay, tcp::socket& local) { return tlsid::splice(relay, local); }

void remove_abandoned_agent_dirs(const std::filesystem::path& temp_root) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(temp_root, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    if (!entry.path().filename().string().starts_with(AGENT_DIR_PREFIX)) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto owner = agent_dir_owner(entry.path());
    // EPERM: the pid runs, under another user; only a pid that is gone frees the folder.
    if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

OwnedTempDir::~OwnedTempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

AgentInstance::AgentInstance(OwnedTempDir&& dir, accounts::AccountStore accounts, std::string fingerprint_,
                             asio::ip::tcp::endpoint listen_addr_, rt::DropGuard shutdown)
    : temp_dir(std::move(dir)),
      host_accounts(std::move(accounts)),
      fingerprint(std::move(fingerprint_)),
      listen_addr(listen_addr_),
      shutdown_guard(std::move(shutdown)) {}

AgentInstance::~AgentInstance() {
  // The agent stops before its folder goes.
  shutdown_guard.token().cancel();
}

TextResult<std::shared_ptr<AgentInstance>> create_agent_instance(const HostShared& shared,
                                                                 asio::any_io_executor executor,
                                                                 std::shared_ptr<rt::BlockingPool> pool) {
  auto dir = make_temp_dir();
  if (!dir) return text_error(dir.error());
  auto host_accounts = accounts::open_account_store(dir->path());
  if (!host_accounts) return text_error(accounts::account_error_text(host_accounts.error()));
  auto identity = tlsid::generate_identity(AGENT_IDENTITY_NAME);
  if (!identity) return text_error(identity.error().text());
  std::string fingerprint = tlsid::cert_fingerprint(identity->cert_der);

  tcp::acceptor listener(executor);
  asio::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint listen_addr;
  if (!ec) listen_addr = listener.local_endpoint(ec);
  if (ec) return text_error(base::io_error_from(ec).text);

  rt::CancellationToken agent_token;
  auto agent_accounts = accounts::open_account_store(dir->path());
  if (!agent_accounts) return text_error(accounts::account_error_text(agent_accounts.error()));
  std::string name = agent::machine_label();
  auto screen = agent::start_screen_session(agent::ScreenSessionSetup{
      .executor = executor,
      .launcher = shared.launcher,
      .send_sas = shared.services->send_sas,
      .input_hold = shared.prompt_pending,
  });

  // The server takes the name from its arguments.
  agent::AgentServerArgs args{std::move(listener), std::move(*agent_accounts), std::move(*identity),
                              std::move(name),     std::move(screen),          agent_token,
                              std::move(pool)};
  rt::spawn(asio::make_strand(executor), agent::agent_accept_loop(std::move(args), shared.services->agent));

  return std::make_shared<AgentInstance>(std::move(*dir), std::move(*host_accounts), std::move(fingerprint),
                                         listen_addr, agent_token.drop_guard());
}

TextResult<std::string> ensure_bridge_account(AgentInstance& instance, const std::string& name) {
  std::lock_guard passwords(instance.passwords_mutex);
  if (const auto known = instance.passwords.find(name); known != instance.passwords.end()) return known->second;
  std::array<std::uint8_t, BRIDGE_PASSWORD_BYTES> secret;
  base::random_bytes(secret);
  std::string password;
  hex_lower(secret, password);
  {
    std::lock_guard accounts(instance.host_accounts_mutex);
    auto stored = accounts::set_password(instance.host_accounts, name, password);
    if (!stored) return text_error(accounts::account_error_text(stored.error()));
  }
  instance.passwords.emplace(name, password);
  return password;
}

asio::awaitable<TextResult<void>> run_agent_bridge(std::shared_ptr<HostShared> shared, proto::ViewerId viewer,
                                                   std::string name) {
  auto runtime = shared->runtime();
  if (!runtime) co_return text_error(std::string(texts::RELAY_UNREACHABLE));
  const HostServices& services = *shared->services;

  std::shared_ptr<AgentInstance> instance;
  {
    // Only one agent is ever being made; a bridge that finds another making it waits here.
    auto acquiring = shared->agent.lock.async_acquire();
    rt::Permit slot = co_await std::move(acquiring);
    instance = shared->agent.instance.lock();
    if (!instance) {
      auto created = create_agent_instance(*shared, runtime->executor, runtime->pool);
      if (!created) co_return text_error(std::move(created.error()));
      instance = std::move(*created);
      shared->agent.instance = instance;
    }
  }

  auto password = ensure_bridge_account(*instance, name);
  if (!password) co_return text_error(std::move(password.error()));

  RelayNet net{services.relay, services.resolve, runtime->pool};
  auto connecting = connect_relay_timeout(shared->config, std::move(net));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return text_error(std::move(connected.error()));
  RelayStream relay = std::move(*connected);

  const proto::HostMsg bridge = proto::host::Bridge{viewer, name, std::move(*password), instance->fingerprint};
  const bool sent = co_await send_host_msg(relay, bridge, services.relay.write);
  if (!sent) co_return text_error(std::string(texts::BRIDGE_RELAY_LOST));

  auto ex = co_await asio::this_coro::executor;
  tcp::socket local(ex);
  auto [connect_error] = co_await local.async_connect(instance->listen_addr, rt::AS_TUPLE);
  if (connect_error) co_return text_error(base::io_error_from(connect_error).text);
  asio::error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);

  auto copying = copy_both_ways(relay, local);
  co_await std::move(copying);
  co_return TextResult<void>{};
}

asio::awaitable<void> host_session_task(std::shared_ptr<HostShared> shared, proto::ViewerId viewer, std::string name,
                                        rt::CancellationToken session, std::uint64_t session_id) {
  auto bridge = run_agent_bridge(shared, viewer, std::move(name));
  auto ended = co_await rt::race(session, std::move(bridge));
  if (ended && !*ended) {
    base::log::warn(LOG_TARGET, texts::BRIDGE_FAILED, ended->error());
    (void)shared->outbox.try_push(proto::host::Deny{viewer});
  }
  session.cancel();
  shared->remove_peer(session_id);
  base::log::debug(LOG_TARGET, "viewer session {} ended", session_id);
}

}  // namespace qx_host
