#include "testing/web_router_process.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/base/file_util.h"

namespace aptest {

bool WebRouterProcess::Start(const std::string& program,
                             const std::string& log_path) {
  if (!process_.Start({"/bin/sh", "-c",
                       "exec '" + program +
                           "' --http=127.0.0.1:0 --http_guest=127.0.0.1:0"
                           " --http_station_mode=127.0.0.1:0 2>'" +
                           log_path + "'"})) {
    return false;
  }
  const char* const kHandlers[] = {"http", "http-guest", "http-station-mode"};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && process_.IsRunning()) {
    std::string log;
    base::ReadFileToString(log_path, &log);
    ports_.clear();
    for (const char* handler : kHandlers) {
      std::string marker = std::string("Serving ") + handler + " on 127.0.0.1:";
      size_t at = log.find(marker);
      if (at != std::string::npos) {
        ports_[handler] = atoi(log.c_str() + at + marker.size());
      }
    }
    if (ports_.size() == std::size(kHandlers)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string WebRouterProcess::Url(const std::string& protocol_handler) const {
  auto it = ports_.find(protocol_handler);
  return "http://127.0.0.1:" +
         std::to_string(it == ports_.end() ? 0 : it->second);
}

}  // namespace aptest
