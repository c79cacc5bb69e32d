#ifndef PLATFORM_WEBSERV_LISTEN_ADDRESS_H_
#define PLATFORM_WEBSERV_LISTEN_ADDRESS_H_

#include <cstdint>
#include <string>

namespace webserv {

// "192.168.86.1:80" or "[fe80::1]:80" into a numeric address and a port.
bool ParseListenAddress(const std::string& text, std::string* address,
                        uint16_t* port);

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_LISTEN_ADDRESS_H_
