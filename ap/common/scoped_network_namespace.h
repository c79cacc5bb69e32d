#ifndef AP_COMMON_SCOPED_NETWORK_NAMESPACE_H_
#define AP_COMMON_SCOPED_NETWORK_NAMESPACE_H_

#include <string>
#include <vector>

namespace quorvane {
namespace ap {

// Test support: moves the calling thread into a fresh, anonymous network
// namespace with its own mount namespace and a sysfs of its own on /sys, so
// that ioctls, sysfs files and child processes all see the namespace's
// interfaces. The destructor returns the thread to the namespaces it came
// from; the new ones vanish with their last user, so nothing is left behind
// even when a test dies. Needs root and a single-threaded process.
class ScopedNetworkNamespace {
 public:
  ScopedNetworkNamespace();
  ScopedNetworkNamespace(const ScopedNetworkNamespace&) = delete;
  ScopedNetworkNamespace& operator=(const ScopedNetworkNamespace&) = delete;
  ~ScopedNetworkNamespace();

  // Whether the namespace was entered; error() says why not.
  bool entered() const { return entered_; }
  const std::string& error() const { return error_; }

  // Runs `ip` with |arguments| inside the namespace; true on exit status 0.
  bool Ip(const std::vector<std::string>& arguments);

 private:
  bool Enter();

  int original_net_ns_ = -1;
  int original_mnt_ns_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_SCOPED_NETWORK_NAMESPACE_H_
