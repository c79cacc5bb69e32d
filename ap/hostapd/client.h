// Client of the control sockets of hostapd and wpa_supplicant: reads the
// channel a radio runs, switches it with CHAN_SWITCH, and asks for the
// first station of a mesh interface.
//
//   hostapd::Client client("/var/run/hostapd/");
//   if (vix::Error err = client.Connect("wlan-5000mhz")) ...
//   auto [running, err] = client.GetChannel();
//   client.Disconnect();
//
// One command is on the wire at a time; replies are matched by order only.

#ifndef AP_HOSTAPD_CLIENT_H_
#define AP_HOSTAPD_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ap/vix/clock.h"
#include "ap/vix/error.h"
#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {

class WirelessNetwork_Channel;

namespace hostapd {

// The configuration's channel message.
using Channel = WirelessNetwork_Channel;

// Reply time limits.
constexpr vix::Duration kCommandTimeout = std::chrono::seconds(10);
constexpr vix::Duration kStationTimeout = std::chrono::seconds(1);
// Longest datagram read; longer ones are cut.
constexpr size_t kReceiveBufferSize = 4096;
// Beacons hostapd sends before it switches.
constexpr int kSwitchBeaconCount = 10;

// STA-FIRST's answer.
enum MeshState : int32_t {
  kMeshRefused = 0,           // wpa_supplicant refused the query
  kMeshNoStation = 1,         // no mesh peer
  kMeshNotAuthenticated = 2,  // the first peer is not authenticated
  kMeshAuthenticated = 3,
};

// The STATUS reply as keys and values. Error: "failed to parse status
// reply: %q" when a line has no "=" after its first character.
std::pair<std::map<std::string, std::string>, vix::Error> ParseStatus(
    const std::string& reply);
// The channel fields that a STATUS table gives.
Channel DecodeChannel(const std::map<std::string, std::string>& status);
// "CHAN_SWITCH 10 <freq> ..." for |channel|; "invalid channel number %d"
// outside 1-11 and 36-165.
std::pair<std::string, vix::Error> GetSwitchCommand(const Channel& channel);
// True when both switch to the same channel (same command text; two invalid
// channels count as equal).
bool AreChannelsEffectivelyEqual(const Channel& a, const Channel& b);

class Client {
 public:
  // |remote_root|: the directory of the control sockets.
  explicit Client(std::string remote_root);
  ~Client();  // Closes the socket without DETACH.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Binds "\0<pid>:<interface>", connects to <root>/<interface> and
  // attaches.
  vix::Error Connect(const std::string& interface_name);
  // DETACH (its answer is not looked at), then closes the socket.
  vix::Error Disconnect();
  std::pair<Channel, vix::Error> GetChannel();
  vix::Error SetChannel(const Channel& channel);
  std::pair<MeshState, vix::Error> GetMeshState();

  // Ends the connection from any task: a command waiting for its reply
  // fails at once.
  void Close();

  const std::string& interface_name() const { return interface_name_; }
  // <root>/<interface>, cleaned.
  static std::string RemotePath(const std::string& root,
                                const std::string& interface_name);

 private:
  vix::Error SendCommand(const std::string& command);
  vix::Error Write(const std::string& command);
  // The next reply; nothing when the time limit passed or the connection
  // ended (|closed| tells which).
  std::optional<std::string> WaitReply(vix::Duration limit, bool* closed);
  std::pair<std::map<std::string, std::string>, vix::Error> Status();
  void ReadReplies();
  void CloseSocket();

  const std::string remote_root_;
  std::string interface_name_;
  int fd_ = -1;
  std::atomic<bool> closing_{false};
  vix::Queue<std::string> replies_;
  std::thread reader_;
};

}  // namespace hostapd
}  // namespace ap
}  // namespace quorvane

#endif  // AP_HOSTAPD_CLIENT_H_
