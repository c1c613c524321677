#include "testing/net_namespace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/child.hpp"

namespace vtest {

namespace {
std::atomic<int> g_count{0};
}

NetNamespace::NetNamespace() : name_("vtest-" + std::to_string(::getpid()) + "-" + std::to_string(g_count++)) {
  const auto added = run_process({"ip", "netns", "add", name_});
  ok_ = added.exit_code == 0;
  if (!ok_) {
    ADD_FAILURE() << "ip netns add " << name_ << ": " << added.out << added.err;
    return;
  }
  ok_ = ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  const auto removed = run_process({"ip", "netns", "del", name_});
  if (removed.exit_code != 0 && ok_) ADD_FAILURE() << "ip netns del " << name_ << ": " << removed.err;
}

bool NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_process(argv);
  if (r.exit_code != 0) ADD_FAILURE() << "ip -n " << name_ << " …: " << r.out << r.err;
  return r.exit_code == 0;
}

bool NetNamespace::link_carries(const std::string& device) const {
  const auto link = run_process({"ip", "-n", name_, "-o", "link", "show", "dev", device});
  return link.exit_code == 0 && link.out.find(" state UP ") != std::string::npos;
}

void NetNamespace::enter() const {
  const std::string path = "/run/netns/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A thread left in the test's own namespace could send where it must not: stop instead.
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
  ::close(fd);
}

}  // namespace vtest
