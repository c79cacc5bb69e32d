#include "ap/syslog/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ap/syslog/log.h"
#include "platform/base/filesystem_root.h"

namespace quorvane {
namespace ap {
namespace syslog {

namespace {

constexpr const char* kSocketPaths[] = {"/dev/log", "/var/run/syslog",
                                        "/var/run/log"};

int ConnectTo(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectAny() {
  for (const char* path : kSocketPaths) {
    std::string rooted = base::RootedPath(path).string();
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ConnectTo(rooted, type);
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

}  // namespace

SyslogWriter::SyslogWriter(int priority, std::string tag)
    : priority_(priority), tag_(std::move(tag)) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) close(fd_);
}

vix::Error SyslogWriter::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) close(fd_);
  fd_ = ConnectAny();
  if (fd_ < 0) return vix::Error("Unix syslog delivery error");
  return vix::Error();
}

bool SyslogWriter::SendLocked(const std::string& packet) {
  if (fd_ < 0) return false;
  // One send per message: a datagram, or one record on a stream socket.
  // Never wait for syslog: a daemon that does not read its socket (or falls
  // behind) loses lines rather than stopping the task that logs.
  const ssize_t sent =
      send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
    return true;
  return sent == static_cast<ssize_t>(packet.size());
}

void SyslogWriter::Write(const std::string& message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
  std::string packet = "<" + std::to_string(priority_) + ">" + stamp + " " +
                       tag_ + "[" + std::to_string(getpid()) + "]: " + message;
  if (packet.empty() || packet.back() != '\n') packet += '\n';

  std::lock_guard<std::mutex> lock(mu_);
  if (SendLocked(packet)) return;
  if (fd_ >= 0) close(fd_);
  fd_ = ConnectAny();
  SendLocked(packet);
}

void StartSyslog(const std::string& program) {
  std::string tag = program;
  size_t slash = tag.rfind('/');
  if (slash != std::string::npos) tag = tag.substr(slash + 1);
  // Lives as long as the process: every task may log until the end.
  static SyslogWriter* writer = nullptr;
  auto* fresh = new SyslogWriter(6, tag);
  if (vix::Error err = fresh->Open()) {
    SLOG_FATAL() << "Failed to open syslog: " << err;
  }
  // Once the sink is replaced no line can be using the old writer.
  SetLogSink([fresh](const std::string& line) { fresh->Write(line); });
  delete writer;
  writer = fresh;
}

}  // namespace syslog
}  // namespace ap
}  // namespace quorvane
