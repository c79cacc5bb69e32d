// The syslog side of the threaded daemons' log: a writer on the local
// syslog socket, and the start-up that routes the log through it.

#ifndef AP_SYSLOG_SYSLOG_H_
#define AP_SYSLOG_SYSLOG_H_

#include <mutex>
#include <string>

#include "ap/vix/error.h"

namespace quorvane {
namespace ap {
namespace syslog {

// Messages on the local syslog socket (/dev/log under the filesystem root),
// each "<priority>Mmm dd hh:mm:ss tag[pid]: message".
class SyslogWriter {
 public:
  SyslogWriter(int priority, std::string tag);
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Connects to the first syslog socket that answers.
  vix::Error Open();
  // Sends one message; after a failure it reconnects once and retries, then
  // gives the message up (the log must not stop the daemon).
  void Write(const std::string& message);

 private:
  bool SendLocked(const std::string& packet);

  const int priority_;
  const std::string tag_;
  std::mutex mu_;
  int fd_ = -1;
};

// Start-up of a threaded daemon's log: opens a writer with priority 6 and
// the base name of |program| (argv[0]) as tag and sends every later log
// line to it as well as to standard error. Without syslog the program stops
// with "Failed to open syslog: %v".
void StartSyslog(const std::string& program);

}  // namespace syslog
}  // namespace ap
}  // namespace quorvane

#endif  // AP_SYSLOG_SYSLOG_H_
