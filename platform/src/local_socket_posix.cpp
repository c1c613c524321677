#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/local_socket.hpp"

namespace platform {

namespace {
constexpr std::string_view FOLDER_PATTERN = "vantreska-XXXXXX";  // mkdtemp fills in the X's
// Without a runtime folder, or where its path leaves no room for a socket's name.
constexpr std::string_view SHORT_ROOT = "/tmp";
}  // namespace

std::filesystem::path local_socket_root() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return runtime;
  return SHORT_ROOT;
}

base::Result<PrivateFolder> PrivateFolder::create(const std::filesystem::path& root) {
  std::string pattern = (root / FOLDER_PATTERN).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder 0700 and ours.
  if (!mkdtemp(buffer.data())) return std::unexpected(base::IoError::from_errno(errno, "mkdtemp"));
  return PrivateFolder(std::filesystem::path(buffer.data()));
}

base::Result<PrivateFolder> PrivateFolder::create_for_socket(const std::filesystem::path& root, std::string_view name) {
  const bool fits = (root / FOLDER_PATTERN / name).string().size() <= LOCAL_SOCKET_PATH_MAX;
  return create(fits ? root : std::filesystem::path(SHORT_ROOT));
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void PrivateFolder::remove() {
  if (path_.empty()) return;
  ::rmdir(path_.c_str());  // refuses a folder somebody filled; that stays
  path_.clear();
}

base::Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(base::IoError::from_errno(errno, "getsockopt(SO_PEERCRED)"));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

namespace {

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() > LOCAL_SOCKET_PATH_MAX) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

base::IoError too_long(const std::string& path) {
  return {base::IoKind::InvalidInput,
          fmt::format(fmt::runtime(SOCKET_PATH_TOO_LONG), path.size(), LOCAL_SOCKET_PATH_MAX, path)};
}

}  // namespace

base::Result<LocalSocketServer> LocalSocketServer::listen(PrivateFolder folder, std::string_view name) {
  auto path = folder.path() / name;
  const auto text = path.string();
  const auto addr = socket_address(text);
  if (!addr) return std::unexpected(too_long(text));

  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(base::IoError::from_errno(errno, "socket"));
  // bind refuses a path that exists (EADDRINUSE), so nothing that was there is ever replaced.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(base::IoError::from_errno(errno, "bind"));
  }
  LocalSocketServer server(std::move(fd), std::move(folder), std::move(path));
  if (::chmod(text.c_str(), 0600) != 0) return std::unexpected(base::IoError::from_errno(errno, "chmod"));
  if (::listen(server.listener_.get(), 1) != 0) return std::unexpected(base::IoError::from_errno(errno, "listen"));
  return server;
}

LocalSocketServer& LocalSocketServer::operator=(LocalSocketServer&& other) noexcept {
  if (this != &other) {
    close();
    listener_ = std::move(other.listener_);
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

base::Result<OwnedFd> LocalSocketServer::accept_one() {
  if (!listener_) return base::io_fail(base::IoKind::NotConnected, "listener closed");
  int client;
  do {
    client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return std::unexpected(base::IoError::from_errno(errno, "accept"));
  }
  const int err = errno;
  close();
  if (client < 0) return std::unexpected(base::IoError::from_errno(err, "accept"));
  return OwnedFd(client);
}

void LocalSocketServer::close() {
  listener_.reset();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
  folder_.remove();
}

base::Result<OwnedFd> connect_local_socket(const std::filesystem::path& path) {
  const auto text = path.string();
  const auto addr = socket_address(text);
  if (!addr) return std::unexpected(too_long(text));
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::IoError::from_errno(errno));
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return std::unexpected(base::IoError::from_errno(errno));
  return fd;
}

}  // namespace platform
