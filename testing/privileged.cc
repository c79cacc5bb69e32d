#include "testing/privileged.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/process.h"
#include "platform/base/string_util.h"

namespace aptest {

bool PrivilegedTestsRequired() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

bool CanChangeOwners() {
  if (geteuid() != 0) return false;
  std::string map;
  if (!base::ReadFileToString(base::FilePath("/proc/self/uid_map"), &map)) {
    return false;
  }
  unsigned long long mapped = 0;
  for (const std::string& line : base::SplitString(
           map, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    const std::vector<std::string> fields = base::SplitString(
        line, " ", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    if (fields.size() == 3) mapped += std::stoull(fields[2]);
  }
  return mapped > 1;
}

ScopedNetworkNamespace::ScopedNetworkNamespace() { entered_ = Create(); }

bool WaitForLinkRunning(const std::string& interface, int timeout_ms) {
  if (interface.size() >= IFNAMSIZ) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool running = false;
  for (int waited_ms = 0;; waited_ms += 10) {
    ifreq request = {};
    memcpy(request.ifr_name, interface.data(), interface.size());
    running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
              (request.ifr_flags & IFF_RUNNING) != 0;
    if (running || waited_ms >= timeout_ms) break;
    usleep(10 * 1000);
  }
  close(fd);
  return running;
}

bool ScopedNetworkNamespace::Create() {
  if (geteuid() != 0) {
    error_ = "needs root to create network namespaces";
    return false;
  }
  original_net_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  original_mnt_ns_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (original_net_ns_ < 0 || original_mnt_ns_ < 0) {
    error_ = std::string("cannot open the current namespaces: ") +
             strerror(errno);
    return false;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    error_ = std::string("cannot create a network namespace (unshare: ") +
             strerror(errno) + ")";
    return false;
  }
  switched_ = true;
  // Keep the sysfs mount below out of the original mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    error_ = std::string("cannot mount sysfs in the namespace: ") +
             strerror(errno);
    return false;
  }
  net_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  mnt_ns_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (net_ns_ < 0 || mnt_ns_ < 0) {
    error_ = std::string("cannot open the new namespaces: ") + strerror(errno);
    return false;
  }
  if (!Ip({"link", "set", "lo", "up"})) {
    error_ = "ip link set lo up failed in the namespace";
    return false;
  }
  return true;
}

ScopedNetworkNamespace::~ScopedNetworkNamespace() {
  // A thread that never left must not try to go back: where namespaces are
  // not allowed, setns() fails as well.
  if (switched_) {
    CHECK(setns(original_mnt_ns_, CLONE_NEWNS) == 0 &&
          setns(original_net_ns_, CLONE_NEWNET) == 0)
        << "cannot return to the original namespaces: " << strerror(errno);
  }
  for (int fd : {original_net_ns_, original_mnt_ns_, net_ns_, mnt_ns_}) {
    if (fd >= 0) close(fd);
  }
}

std::string ScopedNetworkNamespace::path() const {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(net_ns_);
}

bool ScopedNetworkNamespace::Ip(const std::vector<std::string>& arguments) const {
  if (net_ns_ < 0) return false;
  std::vector<std::string> argv = {"nsenter", "--net=" + path(), "ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return base::RunProcess(argv).Succeeded();
}

bool ScopedNetworkNamespace::IpLine(const std::string& arguments) const {
  return Ip(base::SplitString(arguments, " ", base::TRIM_WHITESPACE,
                              base::SPLIT_WANT_NONEMPTY));
}

bool ScopedNetworkNamespace::Holds(pid_t pid) const {
  struct stat own, theirs;
  return net_ns_ >= 0 && fstat(net_ns_, &own) == 0 &&
         stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) ==
             0 &&
         own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

bool ScopedNetworkNamespace::HasNoRouteTo(const std::string& address) const {
  if (net_ns_ < 0) return false;
  // ip says why on standard error.
  const base::ProcessResult result = base::RunProcess(
      {"nsenter", "--net=" + path(), "sh", "-c",
       "exec ip route get \"$0\" 2>&1", address});
  return !result.Succeeded() &&
         result.output.find("unreachable") != std::string::npos;
}

bool ScopedNetworkNamespace::Enter() const {
  return net_ns_ >= 0 && mnt_ns_ >= 0 && setns(mnt_ns_, CLONE_NEWNS) == 0 &&
         setns(net_ns_, CLONE_NEWNET) == 0;
}

}  // namespace aptest
