// vigilard's client of hostapd's control interface, one per access-point
// interface: it binds a datagram socket of its own, connects it to
// hostapd's control socket, subscribes to hostapd's event lines with
// "ATTACH" and hands each event it understands to its callback. It stays
// attached across hostapd restarts: it watches hostapd's socket file and
// retries every 500 ms while an attach fails or is not acknowledged within
// 1 s.

#ifndef AP_DAEMONS_MONITOR_PARSERS_HOSTAPD_MONITOR_H_
#define AP_DAEMONS_MONITOR_PARSERS_HOSTAPD_MONITOR_H_

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/cancelable_callback.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace kestro {
class IOHandler;
class IOHandlerFactory;
class Sockets;
struct InputData;
}  // namespace kestro

namespace quorvane {
namespace ap {

class FileChangeMonitor;

enum class HostapdEventType {
  // Not an event of hostapd's: delivered (empty station, no arguments)
  // each time "ATTACH" has been sent.
  kAttach = 0,
  kStationConnected = 1,     // "AP-STA-CONNECTED"
  kStationDisconnected = 2,  // "AP-STA-DISCONNECTED"
  kStationSteering = 3,      // "AP-STA-STEERING"
  kStationNoSteering = 4,    // "AP-STA-NO-STEERING"
  kStationTaxonomy = 5,      // "AP-STA-TAXONOMY"
  // The station events below are parsed only for monitors built with
  // HostapdEventSet::kAll.
  kStationAuth = 6,          // "AP-STA-AUTH"
  kStationAuthResponse = 7,  // "AP-STA-AUTH-RESP"
  kStationAssoc = 8,         // "AP-STA-ASSOC"
  kStationAssocResp = 9,     // "AP-STA-ASSOC-RESP"
  kStationConnect = 10,      // "AP-STA-CONNECT"
  kStationDisconnect = 11,   // "AP-STA-DISCONNECT"
  kStationMonitorInfo = 12,  // "VIGILARD-STA-INFO"
};

// Which event names a monitor understands: the monitor's five station
// events, or every event of the table above.
enum class HostapdEventSet { kStation, kAll };

using HostapdEventCallback =
    std::function<void(HostapdEventType type, const std::string& station,
                       const std::vector<std::string>& arguments)>;

// One event datagram, "<L>NAME STATION ARG...": runs |callback| when it is
// an event of the table above; a datagram without the level prefix is
// dropped quietly, an unknown name with an info line.
void ParseHostapdEvent(const std::string& message,
                       const HostapdEventCallback& callback,
                       HostapdEventSet events = HostapdEventSet::kStation);

class HostapdMonitor {
 public:
  virtual ~HostapdMonitor() = default;
  // Once; starts attaching as soon as hostapd's socket exists.
  virtual void Initialize() = 0;
};

class HostapdMonitorImpl : public HostapdMonitor {
 public:
  static constexpr char kLocalDirectory[] = "/var/run/ap/monitor/hostapd";
  // The group hostapd runs in: it may send to the local socket.
  static constexpr char kHostapdGroup[] = "hostapd";
  static constexpr base::TimeDelta kRetryDelay =
      base::TimeDelta::Milliseconds(500);
  static constexpr base::TimeDelta kAttachTimeout = base::TimeDelta::Seconds(1);

  // |control_directory| is hostapd's; both it and the monitor's own
  // directory are fixed paths under the filesystem root. The local socket
  // goes to |group| (tests name one of their own). Starts watching
  // hostapd's socket file; opens nothing.
  HostapdMonitorImpl(HostapdEventCallback callback,
                     const std::string& control_directory,
                     const std::string& interface_name,
                     const std::string& group = kHostapdGroup);
  // A monitor that binds an abstract socket name, "<pid>-<client
  // name>-<interface>", instead of a file of its own, and parses |events|.
  HostapdMonitorImpl(HostapdEventCallback callback,
                     const std::string& client_name,
                     const std::string& control_directory,
                     const std::string& interface_name, HostapdEventSet events);
  HostapdMonitorImpl(const HostapdMonitorImpl&) = delete;
  HostapdMonitorImpl& operator=(const HostapdMonitorImpl&) = delete;
  ~HostapdMonitorImpl() override;

  void Initialize() override;

  const std::string& hostapd_socket_path() const {
    return hostapd_socket_path_;
  }
  const std::string& local_path() const { return local_path_; }

  // One command datagram, without a terminator; its reply is not waited
  // for. False (logged) when no socket is open or the send fails.
  bool SendCommand(const std::string& command);

 private:
  void Attach();
  // Replaces a scheduled Attach with one |delay| from now.
  void ResetAttachCallback(base::TimeDelta delay);
  // Detaches and tries again 500 ms later.
  void Reconnect();
  bool OpenSocket();
  // Hands the local socket file to hostapd's group.
  bool SetLocalSocketOwner();
  bool Send(const char* data, size_t length);
  void Detach();
  void OnSocketFileChanged();
  void OnInput(kestro::InputData* data);
  void OnReadError(const std::string& error);

  std::unique_ptr<kestro::Sockets> sockets_;
  HostapdEventCallback callback_;
  const std::string hostapd_socket_path_;
  const std::string local_path_;
  const std::string group_;
  // Empty for a monitor with a socket file of its own.
  const std::string client_name_;
  const HostapdEventSet events_ = HostapdEventSet::kStation;
  int hostapd_socket_ = -1;
  std::unique_ptr<kestro::IOHandler> input_handler_;
  kestro::IOHandlerFactory* io_handler_factory_;
  base::CancelableClosure attach_timeout_;
  base::CancelableClosure attach_callback_;
  bool started_ = false;
  bool attached_ = false;
  std::unique_ptr<FileChangeMonitor> socket_monitor_;

  base::WeakPtrFactory<HostapdMonitorImpl> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_HOSTAPD_MONITOR_H_
