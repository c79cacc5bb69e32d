#include "ap-daemons/flockwarden/crypto_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/crypto_library.h"
#include "ap-daemons/flockwarden/encryption.h"
#include "platform/base/eintr_wrapper.h"

namespace quorvane {
namespace ap {

namespace {

// The child's answer: one byte, then the result (kSucceeded) or the error
// messages from the innermost outwards, each ended by a newline (kFailed).
constexpr uint8_t kSucceeded = 'R';
constexpr uint8_t kFailed = 'E';

std::atomic<bool> in_this_process{false};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = HANDLE_EINTR(write(fd, data, size));
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// In the child: does the work, writes the answer and ends without running
// the parent's exit handlers or flushing its buffers.
[[noreturn]] void RunChild(const CryptoWork& work, int fd) {
  base::SecureBytes answer(1, kSucceeded);
  stavro::ErrorPtr error;
  base::SecureBytes result;
  if (work(&result, &error)) {
    answer.insert(answer.end(), result.begin(), result.end());
  } else {
    answer[0] = kFailed;
    std::vector<const stavro::Error*> chain;
    for (const stavro::Error* e = error.get(); e; e = e->GetInnerError())
      chain.push_back(e);
    if (chain.empty()) {
      const std::string message = "Cryptographic operation failed\n";
      answer.insert(answer.end(), message.begin(), message.end());
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::string message = (*it)->GetMessage();
      for (char& c : message) {
        if (c == '\n') c = ' ';
      }
      message += '\n';
      answer.insert(answer.end(), message.begin(), message.end());
    }
  }
  _exit(WriteAll(fd, answer.data(), answer.size()) ? 0 : 1);
}

// Adds the child's error messages, innermost first, so the chain reads as
// it did in the child.
void AddChildErrors(const base::SecureBytes& answer, stavro::ErrorPtr* error) {
  size_t start = 1;
  while (start < answer.size()) {
    size_t end = start;
    while (end < answer.size() && answer[end] != '\n') ++end;
    AddGenericError(error,
                    std::string(answer.begin() + start, answer.begin() + end));
    start = end + 1;
  }
}

}  // namespace

bool RunCryptoWork(const CryptoWork& work, base::SecureBytes* result,
                   stavro::ErrorPtr* error) {
  result->clear();
  if (in_this_process.load(std::memory_order_relaxed)) {
    stavro::ErrorPtr local;
    return work(result, error ? error : &local);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    stavro::Error::AddSystemError(error, errno,
                                  "Cannot make the cryptography process' pipe");
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    stavro::Error::AddSystemError(error, saved,
                                  "Cannot start the cryptography process");
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    RunChild(work, fds[1]);
  }
  close(fds[1]);
  base::SecureBytes answer;
  uint8_t buffer[4096];
  while (true) {
    const ssize_t n = HANDLE_EINTR(read(fds[0], buffer, sizeof(buffer)));
    if (n <= 0) break;
    answer.insert(answer.end(), buffer, buffer + n);
  }
  WipeBytes(buffer, sizeof(buffer));
  close(fds[0]);
  int status = 0;
  const pid_t reaped = HANDLE_EINTR(waitpid(pid, &status, 0));
  // A process that reaps every child may have taken it first; then the
  // answer alone tells how it went.
  const bool exited_well = reaped == pid
                               ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                               : reaped < 0 && errno == ECHILD;
  if (!exited_well || answer.empty() ||
      (answer[0] != kSucceeded && answer[0] != kFailed)) {
    AddGenericError(error, "The cryptography process ended without an answer");
    return false;
  }
  if (answer[0] == kFailed) {
    AddChildErrors(answer, error);
    return false;
  }
  result->assign(answer.begin() + 1, answer.end());
  return true;
}

void RunCryptoWorkInThisProcess() {
  in_this_process.store(true, std::memory_order_relaxed);
}

}  // namespace ap
}  // namespace quorvane
