#pragma once

// The road from an accepted viewer to the in-process agent: one host_session_task per viewer session,
// which makes sure the agent runs, gives the viewer an account on it, opens a relay connection whose
// first and only frame is Bridge, and then copies bytes between that connection and the agent's
// loopback port until either side ends. The viewer's own TLS session with the agent runs through it.
//
// One AgentInstance serves every session open at the same time: the first bridge that finds none makes
// it, each running bridge holds a strong reference, the agent slot of HostShared only a weak one. When
// the last bridge ends, the agent is stopped and its folder removed, so the next viewer meets a new
// port, certificate and accounts.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "accounts/store.hpp"
#include "host_shared.hpp"
#include "proto/link_msg.hpp"
#include "qx_host/text_result.hpp"
#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "tlsid/tls_stream.hpp"

namespace qx_host {

inline constexpr std::string_view AGENT_IDENTITY_NAME = "vantreska";
inline constexpr std::size_t BRIDGE_PASSWORD_BYTES = 32;

// A folder of mkdtemp's making, removed with its contents when dropped (failures ignored).
class OwnedTempDir {
 public:
  explicit OwnedTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~OwnedTempDir();
  OwnedTempDir(OwnedTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedTempDir& operator=(OwnedTempDir&&) = delete;
  OwnedTempDir(const OwnedTempDir&) = delete;
  OwnedTempDir& operator=(const OwnedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file in an agent folder that names the process owning it (its pid in decimal), so that a later
// start can tell a folder left by a process that is gone from one still in use.
inline constexpr std::string_view AGENT_DIR_OWNER_FILE = "owner";
inline constexpr std::string_view AGENT_DIR_PREFIX = "vantreska-agent-";

// Removes the agent folders in `temp_root` that belong to this user and name an owner that no longer
// runs. Folders of other users, links, and folders without a readable owner are left alone.
void remove_abandoned_agent_dirs(const std::filesystem::path& temp_root);

struct AgentInstance {
  OwnedTempDir temp_dir;
  std::mutex host_accounts_mutex;  // taken after passwords_mutex, never the other way
  accounts::AccountStore host_accounts;
  std::string fingerprint;  // of the agent's certificate, sent in every Bridge
  asio::ip::tcp::endpoint listen_addr;
  std::mutex passwords_mutex;
  std::map<std::string, std::string, std::less<>> passwords;  // one per account name for the agent's life
  rt::DropGuard shutdown_guard;                               // stops the agent when the instance goes

  AgentInstance(OwnedTempDir&& dir, accounts::AccountStore accounts, std::string fingerprint,
                asio::ip::tcp::endpoint listen_addr, rt::DropGuard shutdown);
  ~AgentInstance();
};

// The splice between a viewer's relay stream and its agent connection (tlsid::splice), each direction with
// its own 8 KiB buffer: an end of stream, a relay cut without close_notify included, shuts down the other's
// sending side (TCP shutdown, or our close_notify alone on the relay), the first failure closes both. Ends
// when both directions have ended; neither outcome is an error. On one strand.
asio::awaitable<void> copy_both_ways(tlsid::TlsStream& relay, asio::ip::tcp::socket& local);

// The work of one viewer session; cancelling the await closes whatever it opened.
asio::awaitable<TextResult<void>> run_agent_bridge(std::shared_ptr<HostShared> shared, proto::ViewerId viewer,
                                                   std::string name);

// The session task: the bridge raced against the session token; a failed bridge is logged and denied.
// Always ends with the token cancelled and the session's peer removed.
asio::awaitable<void> host_session_task(std::shared_ptr<HostShared> shared, proto::ViewerId viewer, std::string name,
                                        rt::CancellationToken session, std::uint64_t session_id);

// A new agent: its folder, both account stores, a fresh identity, a listener on 127.0.0.1:0 and the
// agent server spawned on `executor`. Only with the agent slot held.
[[nodiscard]] TextResult<std::shared_ptr<AgentInstance>> create_agent_instance(const HostShared& shared,
                                                                               asio::any_io_executor executor,
                                                                               std::shared_ptr<rt::BlockingPool> pool);

// The viewer account's password: made, hashed and stored on the first call for a name, then taken
// from the cache. Blocking (the hash).
[[nodiscard]] TextResult<std::string> ensure_bridge_account(AgentInstance& instance, const std::string& name);

}  // namespace qx_host
