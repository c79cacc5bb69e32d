// Runs one cryptographic operation in a child process forked for it. The
// child loads libcrypto (crypto_library.h), does the work and hands back its
// result through a pipe; whatever the library mapped, relocated and
// allocated ends with the child, so the daemon itself never carries it
// (about 700 KiB that the library would otherwise keep for the life of the
// process once its first handshake or key change had loaded it).
//
// An operation takes a few milliseconds: the fork, and the library's
// loading and initialisation in the child. The callers are a BLE session's
// few steps and sealed values and a mesh key change, none of them per
// packet. The child gets none of the daemon's descriptors but the standard
// streams, no blocked signal, and ends with the daemon; one that does not
// answer within kCryptoWorkDeadline is killed and the operation fails; a
// request that runs several operations (a BLE read or write) gives them
// that deadline together (ScopedCryptoDeadline). A process with more than
// one thread runs the work itself (fork copies only the calling thread,
// and any lock another one held stays held in the child): without a
// deadline, and with the library loaded in that process from then on,
// which it logs.

#ifndef AP_DAEMONS_FLOCKWARDEN_CRYPTO_PROCESS_H_
#define AP_DAEMONS_FLOCKWARDEN_CRYPTO_PROCESS_H_

#include <functional>

#include "platform/base/secure_bytes.h"
#include "platform/base/time.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

// What one operation does in the child: fills |result| and returns true, or
// adds errors to |error| (which is never null) and returns false.
using CryptoWork =
    std::function<bool(base::SecureBytes* result, stavro::ErrorPtr* error)>;

// How long RunCryptoWork waits for its child.
constexpr base::TimeDelta kCryptoWorkDeadline = base::TimeDelta::Seconds(5);

// Runs |work| in a child and waits for it, at most kCryptoWorkDeadline. On
// success |result| holds what the child made; on failure the child's errors
// (their messages, with the group manager's generic domain and code) are added
// to |error|, or one error when the child could not be run or ended without an
// answer.
bool RunCryptoWork(const CryptoWork& work, base::SecureBytes* result,
                   stavro::ErrorPtr* error);

// For a fuzz target or a benchmark, which run millions of operations and
// want their code in their own process, and for a test whose other threads
// use libcrypto (a child forked while one of them holds the library's locks
// would wait for good): every later RunCryptoWork runs |work| in the
// calling process. Never called by the daemon, which is single-threaded.
void RunCryptoWorkInThisProcess();

// While |fail| holds, RunCryptoWork fails as when fork finds no process
// left (EAGAIN), in this process mode too.
void FailCryptoProcessStartsForTesting(bool fail);

// The children RunCryptoWork has started in this process so far.
size_t CryptoProcessesStarted();

// Another deadline than kCryptoWorkDeadline for the RunCryptoWork calls
// and scopes that follow.
void SetCryptoWorkDeadlineForTesting(base::TimeDelta deadline);

// While |signal| is not 0, every child sends it to itself before the work:
// SIGSTOP leaves it stopped past the deadline, SIGKILL ends it as the
// kernel's out-of-memory killer would.
void SignalCryptoChildrenForTesting(int signal);

// While one is open, the RunCryptoWork calls of this thread share one
// deadline, kCryptoWorkDeadline from the opening of the outermost: one
// request waits that long at most, however many operations it runs, and
// one started with no time left fails at once.
class ScopedCryptoDeadline {
 public:
  ScopedCryptoDeadline();
  ScopedCryptoDeadline(const ScopedCryptoDeadline&) = delete;
  ScopedCryptoDeadline& operator=(const ScopedCryptoDeadline&) = delete;
  ~ScopedCryptoDeadline();
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_CRYPTO_PROCESS_H_
