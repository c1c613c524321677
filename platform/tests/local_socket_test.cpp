// The one-client local socket: its modes, the kernel's word on who connected, one accept only, and nothing
// left behind.

#include "platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "testing/temp_dir.hpp"

namespace platform {
namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

LocalSocketServer listening(const std::filesystem::path& root, std::string_view name = "sock") {
  auto folder = PrivateFolder::create(root);
  EXPECT_TRUE(folder) << folder.error().text;
  auto server = LocalSocketServer::listen(std::move(*folder), name);
  EXPECT_TRUE(server) << server.error().text;
  return std::move(*server);
}

TEST(LocalSocketTest, FolderAndSocketAreOnlyTheOwners) {
  vtest::TempDir root;
  auto server = listening(root.path());
  const auto folder = server.path().parent_path();
  EXPECT_EQ(folder.parent_path(), root.path());
  EXPECT_EQ(folder.filename().string().rfind("vantreska-", 0), 0u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(server.path()), 0600u);
  struct stat st{};
  ASSERT_EQ(::lstat(server.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(LocalSocketTest, ExactlyOneClientIsAcceptedAndTheKernelNamesIt) {
  vtest::TempDir root;
  auto server = listening(root.path());
  const auto path = server.path();

  auto none = server.accept_one();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, base::IoKind::WouldBlock);
  EXPECT_TRUE(std::filesystem::exists(path)) << "nobody waiting leaves the server listening";

  auto client = connect_local_socket(path);
  ASSERT_TRUE(client) << client.error().text;
  auto accepted = server.accept_one();
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(server.fd(), -1);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path())) << "the socket and its folder go with the accept";

  const auto peer = peer_credentials(accepted->get());
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());

  auto second = connect_local_socket(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "No such file or directory (os error 2)");

  ASSERT_EQ(::write(client->get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(accepted->get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(LocalSocketTest, AnExistingPathIsRefusedAndKept) {
  vtest::TempDir root;
  auto folder = PrivateFolder::create(root.path());
  ASSERT_TRUE(folder);
  const auto folder_path = folder->path();
  vtest::write_file(folder_path / "sock", "somebody's");

  auto server = LocalSocketServer::listen(std::move(*folder), "sock");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind, base::IoKind::AddrInUse);
  EXPECT_EQ(server.error().text, "bind: Address already in use (os error 98)");
  EXPECT_EQ(vtest::read_file(folder_path / "sock"), "somebody's");
}

TEST(LocalSocketTest, APathTooLongForTheAddressIsRefusedByName) {
  vtest::TempDir root;
  auto folder = PrivateFolder::create(root.path());
  ASSERT_TRUE(folder);
  const auto folder_path = folder->path();
  const std::string name(LOCAL_SOCKET_PATH_MAX - folder_path.string().size(), 'n');  // one byte over with the '/'
  const auto path = (folder_path / name).string();

  auto server = LocalSocketServer::listen(std::move(*folder), name);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind, base::IoKind::InvalidInput);
  EXPECT_EQ(server.error().text, "소켓 경로가 너무 김(108 바이트, 최대 107): " + path);
  EXPECT_FALSE(std::filesystem::exists(folder_path)) << "the empty folder is removed";

  auto fits = PrivateFolder::create(root.path());
  ASSERT_TRUE(fits);
  auto longest = LocalSocketServer::listen(std::move(*fits), name.substr(1));
  EXPECT_TRUE(longest) << longest.error().text;
}

TEST(LocalSocketTest, ASocketThatWouldNotFitUnderItsRootGoesToAShortPrivateFolder) {
  vtest::TempDir base;
  ASSERT_LT(base.path().string().size(), 37u) << "the cases need a short temporary folder";
  const std::string name(51, 'n');  // as long as a helper pipe's name
  struct Case {
    std::size_t root_length;
    bool under_root;
  };
  // The folder adds "/vantreska-XXXXXX/" (18 bytes) to the root, so a root of 38 bytes is the longest that fits.
  for (const auto& c : {Case{38, true}, Case{39, false}, Case{90, false}}) {
    const auto root = base.path() / std::string(c.root_length - base.path().string().size() - 1, 'r');
    std::filesystem::create_directories(root);
    auto folder = PrivateFolder::create_for_socket(root, name);
    ASSERT_TRUE(folder) << folder.error().text;
    const auto made = folder->path();
    EXPECT_EQ(made.parent_path(), c.under_root ? root : std::filesystem::path("/tmp")) << c.root_length;
    EXPECT_EQ(mode_of(made), 0700u) << c.root_length;
    auto server = LocalSocketServer::listen(std::move(*folder), name);
    ASSERT_TRUE(server) << c.root_length << ": " << server.error().text;
    auto client = connect_local_socket(server->path());
    EXPECT_TRUE(client) << c.root_length << ": " << client.error().text;
  }
}

TEST(LocalSocketTest, DroppedUnacceptedItLeavesNothing) {
  vtest::TempDir root;
  std::filesystem::path folder;
  {
    auto server = listening(root.path());
    folder = server.path().parent_path();
    ASSERT_TRUE(std::filesystem::exists(folder));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(LocalSocketTest, TheRootIsTheRuntimeFolderWhenThereIsOne) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(local_socket_root(), "/run/user/1234");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(local_socket_root(), "/tmp");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(local_socket_root(), "/tmp");
  if (before) ::setenv("XDG_RUNTIME_DIR", before->c_str(), 1);
}

}  // namespace
}  // namespace platform
