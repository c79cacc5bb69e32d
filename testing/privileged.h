#ifndef TESTING_PRIVILEGED_H_
#define TESTING_PRIVILEGED_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace aptest {

// Whether tests that need privileges (root, network namespaces) must run:
// under CI (CI=true) they may not skip, or CI could go green without them.
bool PrivilegedTestsRequired();

// Skips the current test because it lacks a privilege, or fails it with the
// same |message| when PrivilegedTestsRequired(). Use in SetUp or a test body.
#define AP_SKIP_WITHOUT_PRIVILEGE(message)                                   \
  do {                                                                       \
    if (::aptest::PrivilegedTestsRequired()) {                               \
      GTEST_FAIL() << message                                                \
                   << " (privileged tests may not skip under CI=true)";      \
    } else {                                                                 \
      GTEST_SKIP() << message;                                               \
    }                                                                        \
  } while (0)

// Whether the test can give files to other users: as root, but not as the
// root of the user namespace the test binaries make without root, which
// maps no user but the test's own.
bool CanChangeOwners();

// Waits up to |timeout_ms| for |interface|, in the calling thread's network
// namespace, to be running (up with its carrier on and its queue started).
// Until then the kernel drops what is sent on it: a veth end whose peer has
// just come up needs a moment, longer on a loaded machine.
bool WaitForLinkRunning(const std::string& interface, int timeout_ms = 10000);

// Moves the calling thread into a fresh, anonymous network namespace with
// its own mount namespace and a sysfs of its own on /sys, so that ioctls,
// sysfs files and child processes all see the namespace's interfaces. The
// destructor returns the thread to the namespaces it was in, when it left
// them; the new ones vanish with their last user, so nothing is left behind
// even when a test dies. Needs root (without root the test binaries' main
// function makes the test root of a user namespace of its own) and a
// single-threaded process.
//
// Several may be made in turn (a second one from inside the first); destroy
// them in reverse order.
class ScopedNetworkNamespace {
 public:
  ScopedNetworkNamespace();
  ScopedNetworkNamespace(const ScopedNetworkNamespace&) = delete;
  ScopedNetworkNamespace& operator=(const ScopedNetworkNamespace&) = delete;
  ~ScopedNetworkNamespace();

  // Whether the namespace was made and entered; error() says why not.
  bool entered() const { return entered_; }
  const std::string& error() const { return error_; }

  // A path naming the namespace, for `ip link set ... netns <path>`.
  std::string path() const;

  // Runs `ip` with |arguments| inside this namespace, wherever the calling
  // thread is; true on exit status 0.
  bool Ip(const std::vector<std::string>& arguments) const;
  // The same with the arguments written as one line, split at blanks
  // ("link set lan0 up").
  bool IpLine(const std::string& arguments) const;

  // Moves the calling thread (back) into this namespace.
  bool Enter() const;

  // Whether process |pid| lives in this namespace (and so not in the one
  // the thread came from).
  bool Holds(pid_t pid) const;
  // Whether this namespace has no route to |address|, an address beyond
  // everything it holds (`ip route get` fails): nothing sent there leaves.
  bool HasNoRouteTo(const std::string& address) const;

 private:
  bool Create();

  int original_net_ns_ = -1;
  int original_mnt_ns_ = -1;
  int net_ns_ = -1;
  int mnt_ns_ = -1;
  // Whether the thread left its original namespaces, so must go back.
  bool switched_ = false;
  bool entered_ = false;
  std::string error_;
};

}  // namespace aptest

#endif  // TESTING_PRIVILEGED_H_
