// vantreska-pkexec: a stand-in for pkexec once the user has agreed.
//
//   vantreska-pkexec PROGRAM [ARGS...]
//       runs PROGRAM (a whole path) as root, in root's home, with the environment pkexec leaves: the caller's
//       SHELL, LANG, LINGUAS, LANGUAGE, LC_*, TERM and COLORTERM, root's HOME, USER and LOGNAME, PATH
//       /usr/sbin:/usr/bin:/sbin:/bin and PKEXEC_UID the caller's uid; nothing else (DISPLAY and XAUTHORITY
//       would only pass for a policy that allows them, XDG_RUNTIME_DIR never does). Installed set-user-ID root,
//       it makes another user's caller root as pkexec does. Ends with 127, as pkexec, when that fails or the
//       program cannot start.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr int FAILED = 127;
constexpr const char* SAFE_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

bool kept(std::string_view name) {
  for (const char* keep : {"SHELL", "LANG", "LINGUAS", "LANGUAGE", "TERM", "COLORTERM"}) {
    if (name == keep) return true;
  }
  return name.starts_with("LC_");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: vantreska-pkexec PROGRAM [ARGS...] (PROGRAM a whole path)\n");
    return FAILED;
  }
  const uid_t caller = ::getuid();
  const passwd* root = ::getpwuid(0);
  if (root == nullptr) {
    std::fprintf(stderr, "vantreska-pkexec: root has no passwd entry\n");
    return FAILED;
  }
  const std::string home = root->pw_dir;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    std::fprintf(stderr, "vantreska-pkexec: cannot become root: %s\n", std::strerror(errno));
    return FAILED;
  }
  if (::chdir(home.c_str()) != 0) {
    std::fprintf(stderr, "vantreska-pkexec: cannot enter %s: %s\n", home.c_str(), std::strerror(errno));
    return FAILED;
  }

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (kept(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  env.push_back("HOME=" + home);
  env.push_back("USER=root");
  env.push_back("LOGNAME=root");
  env.push_back(std::string("PATH=") + SAFE_PATH);
  env.push_back("PKEXEC_UID=" + std::to_string(caller));
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  ::execve(argv[1], argv + 1, envp.data());
  std::fprintf(stderr, "vantreska-pkexec: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return FAILED;
}
