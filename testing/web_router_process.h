#ifndef TESTING_WEB_ROUTER_PROCESS_H_
#define TESTING_WEB_ROUTER_PROCESS_H_

#include <map>
#include <string>

#include "testing/child_process.h"

namespace aptest {

// The real web router on free loopback ports, for tests of the daemons
// that serve the local HTTP API through it.
class WebRouterProcess {
 public:
  // Starts |program| with its standard error in |log_path| and waits until
  // the three protocol handlers listen.
  bool Start(const std::string& program, const std::string& log_path);
  void Stop() { process_.Terminate(); }

  // "http://127.0.0.1:PORT" of "http", "http-guest" or "http-station-mode".
  std::string Url(const std::string& protocol_handler) const;

 private:
  ChildProcess process_;
  std::map<std::string, int> ports_;
};

}  // namespace aptest

#endif  // TESTING_WEB_ROUTER_PROCESS_H_
