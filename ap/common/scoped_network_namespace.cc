#include "ap/common/scoped_network_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/base/process.h"

namespace quorvane {
namespace ap {

ScopedNetworkNamespace::ScopedNetworkNamespace() { entered_ = Enter(); }

bool ScopedNetworkNamespace::Enter() {
  if (geteuid() != 0) {
    error_ = "needs root";
    return false;
  }
  original_net_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  original_mnt_ns_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (original_net_ns_ < 0 || original_mnt_ns_ < 0) {
    error_ = std::string("open namespace: ") + strerror(errno);
    return false;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    error_ = std::string("unshare: ") + strerror(errno);
    return false;
  }
  // Keep the sysfs mount below out of the original mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    error_ = std::string("mount: ") + strerror(errno);
    return false;
  }
  if (!Ip({"link", "set", "lo", "up"})) {
    error_ = "ip link set lo up failed";
    return false;
  }
  return true;
}

ScopedNetworkNamespace::~ScopedNetworkNamespace() {
  if (original_mnt_ns_ >= 0) {
    if (setns(original_mnt_ns_, CLONE_NEWNS) != 0) abort();
    close(original_mnt_ns_);
  }
  if (original_net_ns_ >= 0) {
    if (setns(original_net_ns_, CLONE_NEWNET) != 0) abort();
    close(original_net_ns_);
  }
}

bool ScopedNetworkNamespace::Ip(const std::vector<std::string>& arguments) {
  // Children inherit the calling thread's namespaces.
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return base::RunProcess(argv).Succeeded();
}

}  // namespace ap
}  // namespace quorvane
