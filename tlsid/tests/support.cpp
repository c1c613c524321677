#include "support.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tlsid/atomic_file.hpp"

extern char** environ;

namespace tlsid::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tlsid-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Child::Child(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  out_ = out_pipe[0];
  in_ = in_pipe[1];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0];
  }
}

Child::~Child() {
  end();
  close_stdin();
  if (out_ >= 0) ::close(out_);
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, &status_, 0);
  pid_ = -1;
}

Child::Read Child::read_some(std::chrono::milliseconds limit) {
  pollfd p{out_, POLLIN, 0};
  if (limit.count() <= 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Read::TimedOut;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) return Read::End;
  output_.append(buf, static_cast<std::size_t>(n));
  return Read::Data;
}

std::optional<std::string> Child::wait_for_line(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (std::size_t end; (end = output_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      std::string_view line(output_.data() + scanned_, end - scanned_);
      if (line.starts_with(prefix)) {
        std::string found(line);
        scanned_ = end + 1;
        return found;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (read_some(left) != Read::Data) return std::nullopt;
  }
}

std::string Child::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Read r;
  do {
    r = read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  } while (r == Read::Data);
  if (pid_ > 0) {
    if (r == Read::End) {  // its output is closed: it is exiting
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    } else {
      ADD_FAILURE() << "child still running after its time";
      end();
    }
  }
  return output_;
}

OpenSslServer::OpenSslServer(const TlsIdentity& identity, const std::vector<std::string>& options) {
  const auto cert = dir / "cert.der";
  const auto key = dir / "key.der";
  EXPECT_TRUE(write_file_atomic(cert, identity.cert_der));
  EXPECT_TRUE(write_file_atomic(key, identity.key_der));
  std::vector<std::string> argv = {"openssl",   "s_server", "-accept", "127.0.0.1:0", "-cert",    cert.string(),
                                   "-certform", "DER",      "-key",    key.string(),  "-keyform", "DER"};
  argv.insert(argv.end(), options.begin(), options.end());
  child.emplace(argv);
  const auto line = child->wait_for_line("ACCEPT ");
  if (!line) {
    ADD_FAILURE() << "s_server did not start: " << child->finish();
    return;
  }
  port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(const asio::any_io_executor& client_ex,
                                                                 const asio::any_io_executor& server_ex) {
  asio::ip::tcp::acceptor acceptor(server_ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(client_ex);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept(server_ex);
  return {std::move(client), std::move(server)};
}

detail::EvpPkeyPtr private_key_of(const TlsIdentity& identity) {
  const unsigned char* p = identity.key_der.data();
  detail::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.key_der.size())));
  EXPECT_TRUE(info);
  return detail::EvpPkeyPtr(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
}

std::vector<std::uint8_t> expired_copy(const TlsIdentity& identity) {
  const unsigned char* p = identity.cert_der.data();
  detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(identity.cert_der.size())));
  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* until = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(from, "20000101000000Z");
  ASN1_TIME_set_string_X509(until, "20010101000000Z");
  X509_set1_notBefore(cert.get(), from);
  X509_set1_notAfter(cert.get(), until);
  X509_sign(cert.get(), private_key_of(identity).get(), EVP_sha256());
  ASN1_TIME_free(from);
  ASN1_TIME_free(until);
  return detail::der_of<X509, i2d_X509>(cert.get());
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace tlsid::test
