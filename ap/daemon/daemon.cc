#include "ap/daemon/daemon.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ap/dbus/connection.h"
#include "ap/dbus/watch.h"
#include "ap/syslog/log.h"
#include "ap/syslog/syslog.h"
#include "ap/vix/sync.h"
#include "platform/base/filesystem_root.h"

namespace quorvane {
namespace ap {
namespace daemon {

void Start(const std::string& program) { syslog::StartSyslog(program); }

void Run() {
  for (;;) pause();  // Only a signal or a fatal log ends the process.
}

std::string GetInstalledSoftwareVersion() {
  return GetInstalledSoftwareVersion(base::RootedPath(kReleaseFile).string());
}

std::string GetInstalledSoftwareVersion(const std::string& release_file) {
  FILE* file = std::fopen(release_file.c_str(), "re");
  if (!file) {
    SLOG() << "Failed to read file: open " << release_file << ": "
           << std::strerror(errno);
    return "";
  }
  std::string version;
  bool found = false;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while (!found && (length = getline(&line, &capacity, file)) >= 0) {
    std::string text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    size_t eq = text.find('=');
    if (eq != std::string::npos &&
        text.compare(0, eq, kReleaseVersionKey) == 0 &&
        eq == std::strlen(kReleaseVersionKey)) {
      version = text.substr(eq + 1);
      found = true;
    }
  }
  if (!found && std::ferror(file))
    SLOG() << "Failed to parse file: read " << release_file << ": "
           << std::strerror(errno);
  std::free(line);
  std::fclose(file);
  return version;
}

vix::Queue<std::string> WatchSoftwareVersion() {
  return WatchSoftwareVersion(nullptr, base::RootedPath(kReleaseFile).string());
}

vix::Queue<std::string> WatchSoftwareVersion(
    std::shared_ptr<bus::Connection> connection,
    const std::string& release_file) {
  std::string installed = GetInstalledSoftwareVersion(release_file);
  vix::Queue<std::string> versions(1);
  versions.TrySend(installed);
  vix::StartTask([connection, installed, versions] {
    auto [signals, err] =
        connection ? bus::WatchSignal(connection, kStatusUpdateSignal,
                                      kUpdateEngineName)
                   : bus::WatchSignal(kStatusUpdateSignal, kUpdateEngineName);
    if (err) SLOG_FATAL() << "Watching for update status signal: " << err;
    std::string last = installed;
    while (std::optional<bus::Signal> signal = signals.Receive()) {
      const std::vector<bus::Value>& body = signal->body;
      if (body.size() < 5) {
        SLOG() << "Unexpected signal body: " << bus::ToString(body);
        continue;
      }
      if (!body[3].is_string()) continue;
      const std::string& version = body[3].text();
      if (version == kNoNewVersion || version == last) continue;
      last = version;
      versions.Send(version);
    }
  });
  return versions;
}

}  // namespace daemon
}  // namespace ap
}  // namespace quorvane
