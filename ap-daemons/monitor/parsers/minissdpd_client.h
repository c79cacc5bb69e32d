// Asks the local SSDP daemon, over its Unix socket, which UPnP root devices
// it has heard announced on the LAN. One query at a time, each on a fresh
// connection; the reply is read until it is complete (or the daemon closes
// the connection) and decoded into services.
//
// Wire format: lengths are unsigned, in big-endian groups of 7 bits, every
// byte but the last with 0x80 set (200 is 0x81 0x48). The request is the
// type byte 1 (by device type), the length of the type and the type. The
// reply is one count byte, then three length-prefixed strings per service.

#ifndef AP_DAEMONS_MONITOR_PARSERS_MINISSDPD_CLIENT_H_
#define AP_DAEMONS_MONITOR_PARSERS_MINISSDPD_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestro {
class IOHandler;
class IOHandlerFactory;
class Sockets;
}  // namespace kestro

namespace quorvane {
namespace ap {

// One service the SSDP daemon knows, its three texts in wire order.
struct SsdpService {
  std::string location;  // The URL of the device description.
  std::string type;
  std::string usn;  // The unique service name.
};

enum class SsdpDecodeResult {
  kComplete,
  // The bytes so far are the start of a reply; more may follow.
  kIncomplete,
  // No continuation can make a reply of these bytes.
  kMalformed,
};

// Decodes a whole reply into |services| (replaced). Bytes after the last
// service are ignored. An empty reply is incomplete.
SsdpDecodeResult DecodeSsdpServices(const uint8_t* data, size_t size,
                                    std::vector<SsdpService>* services);

// Appends |n| in the length form above; nothing for 0.
void EncodeSsdpLength(size_t n, std::string* buffer);

class MiniSsdpdClient {
 public:
  using ServicesCallback =
      std::function<void(const std::vector<SsdpService>& services)>;

  static constexpr char kSocketPath[] = "/var/run/minissdpd/minissdpd.sock";
  static constexpr char kRootDeviceType[] = "upnp:rootdevice";
  // A reply larger than this is dropped: the daemon relays what LAN devices
  // announce, and nothing it sends may grow the monitor without bound.
  static constexpr size_t kMaxReplySize = 256 * 1024;
  static constexpr size_t kReadSize = 4096;

  // The daemon's socket under the filesystem root.
  MiniSsdpdClient();
  // |socket_path| as given (tests).
  MiniSsdpdClient(std::unique_ptr<kestro::Sockets> sockets,
                  std::unique_ptr<kestro::IOHandlerFactory> io_handler_factory,
                  std::string socket_path);
  MiniSsdpdClient(const MiniSsdpdClient&) = delete;
  MiniSsdpdClient& operator=(const MiniSsdpdClient&) = delete;
  virtual ~MiniSsdpdClient();

  // Starts a query; |callback| runs once later with the services, or never
  // when the query fails. A query still pending is dropped first (its
  // callback never runs).
  virtual void QueryRootDevices(ServicesCallback callback);

 private:
  struct PendingQuery;

  bool SendRequest(const std::string& request);
  void OnSocketReadable();
  // Ends the pending query; runs its callback with |services| when given.
  void Finish(const std::vector<SsdpService>* services);

  std::unique_ptr<kestro::Sockets> sockets_;
  std::unique_ptr<kestro::IOHandlerFactory> io_handler_factory_;
  const std::string socket_path_;
  std::unique_ptr<PendingQuery> pending_;
  // The handler of the last finished query, stopped.
  std::unique_ptr<kestro::IOHandler> retired_handler_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_MINISSDPD_CLIENT_H_
