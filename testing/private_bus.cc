#include "testing/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/process.h"
#include "testing/temp_dir.h"

namespace aptest {

namespace {

constexpr char kAddressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";

}  // namespace

std::string WritePrivateBusConfig(const std::string& directory) {
  // One configuration for every private bus, the emulated node's included.
  base::ProcessResult result = base::RunProcess(
      {std::string(AP_SOURCE_DIR) + "/testing/private-bus-config", directory});
  if (!result.Succeeded()) return std::string();
  return directory + "/bus.conf";
}

bool BusListensAt(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address),
                    sizeof(address)) == 0;
  close(fd);
  return ok;
}

PrivateBus::~PrivateBus() { Stop(); }

bool PrivateBus::Start() {
  if (running()) return true;
  directory_ = MakeShortTempDir("apbus");
  if (directory_.empty()) return false;
  std::string config = WritePrivateBusConfig(directory_);
  if (config.empty()) {
    Stop();
    return false;
  }

  int address_pipe[2];
  if (pipe2(address_pipe, O_CLOEXEC) != 0) return false;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(address_pipe[0]);
    close(address_pipe[1]);
    return false;
  }
  if (pid == 0) {
    // The daemon must not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(address_pipe[1], 3);
    std::string config_flag = "--config-file=" + config;
    execlp("dbus-daemon", "dbus-daemon", config_flag.c_str(), "--nofork",
           "--nosyslog", "--print-address=3", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(address_pipe[1]);
  pid_ = pid;

  std::string address;
  char buffer[256];
  while (address.find('\n') == std::string::npos) {
    ssize_t n = read(address_pipe[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    address.append(buffer, n);
  }
  close(address_pipe[0]);
  size_t newline = address.find('\n');
  if (newline == std::string::npos) {
    Stop();
    return false;
  }
  address_ = address.substr(0, newline);

  const char* previous = getenv(kAddressVariable);
  had_previous_address_ = previous != nullptr;
  previous_address_ = previous ? previous : "";
  setenv(kAddressVariable, address_.c_str(), 1);
  return true;
}

void PrivateBus::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (had_previous_address_) {
      setenv(kAddressVariable, previous_address_.c_str(), 1);
    } else {
      unsetenv(kAddressVariable);
    }
  }
  if (!directory_.empty()) {
    RemoveRecursively(directory_);
    directory_.clear();
  }
  address_.clear();
}

}  // namespace aptest
