#include "platform/webserv/listen_address.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace webserv {

bool ParseListenAddress(const std::string& text, std::string* address,
                        uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  bool bracketed =
      host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned char buffer[16];
  if (bracketed ? inet_pton(AF_INET6, host.c_str(), buffer) != 1
                : inet_pton(AF_INET, host.c_str(), buffer) != 1) {
    return false;
  }
  if (port_text.find_first_not_of("0123456789") != std::string::npos ||
      port_text.size() > 5) {
    return false;
  }
  unsigned long value = std::strtoul(port_text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  *address = host;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace webserv
