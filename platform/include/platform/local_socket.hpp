#pragma once

// A private local socket for exactly one client: a Unix stream socket bound in a fresh folder that only this
// process's user can enter (0700), itself 0600, never in the abstract namespace (which has no permission
// check). After the one accept, or when the server is dropped, the socket and its folder are removed, so no
// second client can ever connect. The client's pid and uid come from the kernel (SO_PEERCRED), recorded when
// it connected.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "platform/process.hpp"

namespace platform {

// The longest socket path sun_path holds, without its terminating NUL.
inline constexpr std::size_t LOCAL_SOCKET_PATH_MAX = 107;

// "소켓 경로가 너무 김({} 바이트, 최대 {}): {}" — the length, the limit and the path.
inline constexpr std::string_view SOCKET_PATH_TOO_LONG = "소켓 경로가 너무 김({} 바이트, 최대 {}): {}";

// Where private sockets go: $XDG_RUNTIME_DIR when it is set and not empty, else /tmp.
std::filesystem::path local_socket_root();

// A fresh folder "<root>/vantreska-XXXXXX" from mkdtemp (0700, ours). Dropped, it is removed when it is
// empty; anything that somebody else put in it stays.
class PrivateFolder {
 public:
  [[nodiscard]] static base::Result<PrivateFolder> create(const std::filesystem::path& root);
  // The same for a socket named `name`: in `root` when the socket's path there fits sun_path, else in /tmp, where
  // the folder is just as private. A long runtime folder would otherwise make every such socket fail.
  [[nodiscard]] static base::Result<PrivateFolder> create_for_socket(const std::filesystem::path& root,
                                                                     std::string_view name);
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The kernel's record of who connected the other end of `fd`.
[[nodiscard]] base::Result<PeerCredentials> peer_credentials(int fd);

class LocalSocketServer {
 public:
  // Binds `folder/name` and listens for one client. Fails, binding nothing, with InvalidInput and
  // SOCKET_PATH_TOO_LONG when the path does not fit, and with "bind: …" (AddrInUse) when the path exists.
  // The server owns the folder from here on, also when this fails.
  [[nodiscard]] static base::Result<LocalSocketServer> listen(PrivateFolder folder, std::string_view name);

  LocalSocketServer(LocalSocketServer&&) noexcept = default;
  LocalSocketServer& operator=(LocalSocketServer&& other) noexcept;
  ~LocalSocketServer() { close(); }

  const std::filesystem::path& path() const { return path_; }
  // The listening socket, non-blocking, readable while a client waits; -1 once accepted or closed.
  int fd() const { return listener_.get(); }

  // Takes the waiting client (WouldBlock when none waits), then closes the listener and removes the socket
  // and its folder, whatever happened. The connection is close-on-exec and blocking.
  [[nodiscard]] base::Result<OwnedFd> accept_one();
  // Stops listening and removes the socket and its folder.
  void close();

 private:
  LocalSocketServer(OwnedFd listener, PrivateFolder folder, std::filesystem::path path)
      : listener_(std::move(listener)), folder_(std::move(folder)), path_(std::move(path)) {}
  OwnedFd listener_;
  PrivateFolder folder_;
  std::filesystem::path path_;
};

// Connects to the socket at `path`; a failure is the system's text alone ("… (os error N)").
[[nodiscard]] base::Result<OwnedFd> connect_local_socket(const std::filesystem::path& path);

}  // namespace platform
