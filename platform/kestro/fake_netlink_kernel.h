#ifndef PLATFORM_KESTRO_FAKE_NETLINK_KERNEL_H_
#define PLATFORM_KESTRO_FAKE_NETLINK_KERNEL_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/weak_ptr.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/netlink_socket.h"
#include "platform/kestro/nl80211_message.h"

namespace kestro {

// A stand-in for the kernel's generic netlink side with an nl80211 family,
// for tests and the emulated node. It speaks the same bytes as the kernel:
// the controller answers family lookups, nl80211 requests get the replies
// the test scripted, and broadcasts go to the clients that joined a group.
class FakeNetlinkKernel {
 public:
  static constexpr uint16_t kNl80211FamilyId = 0x1c;

  // What the kernel does with one request.
  struct Response {
    // Each reply is sent with the request's sequence number; a dump then
    // ends with done, a single request with its acknowledgement.
    static Response Replies(std::vector<Nl80211Message> replies);
    // An error acknowledgement with a positive errno and optional text.
    static Response Error(uint32_t error, const std::string& text = "");
    // Nothing at all: the request times out.
    static Response NoReply();

    std::vector<Nl80211Message> replies;
    uint32_t error = 0;
    std::string error_text;
    bool no_reply = false;
  };
  using Responder = std::function<Response(const Nl80211Message& request)>;

  FakeNetlinkKernel();
  FakeNetlinkKernel(const FakeNetlinkKernel&) = delete;
  FakeNetlinkKernel& operator=(const FakeNetlinkKernel&) = delete;
  ~FakeNetlinkKernel();

  // A socket for NetlinkManager::Init in this process; requests are served
  // as they are sent, so no message loop is needed for the answers.
  std::unique_ptr<NetlinkSocket> CreateSocket();
  // Serves other processes connecting at |path| (see
  // NetlinkSocket::kFakeKernelEnvironment), on the current message loop.
  bool Listen(const std::string& path);

  // Scripts every later request of |command|. Unscripted commands fail
  // with EOPNOTSUPP.
  void SetResponder(uint8_t command, Responder responder);
  void SetResponse(uint8_t command, const Response& response);
  // Whether the nl80211 family exists (a kernel without Wi-Fi has none).
  void set_nl80211_available(bool available) { nl80211_available_ = available; }

  // Sends |message| as an nl80211 event of |group| ("scan", "mlme", ...) to
  // every client that joined it.
  void SendBroadcast(const std::string& group, Nl80211Message message);

  // Every nl80211 request received, in order.
  const std::vector<Nl80211Message>& requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }
  // Told of each nl80211 request as it arrives, before it is answered.
  using RequestObserver = std::function<void(const Nl80211Message& request)>;
  void set_request_observer(RequestObserver observer) {
    request_observer_ = std::move(observer);
  }
  // Told of what clients do besides nl80211 requests: "family NAME" for a
  // family lookup, "join GROUP" for a group joined.
  using ClientObserver = std::function<void(const std::string& event)>;
  void set_client_observer(ClientObserver observer) {
    client_observer_ = std::move(observer);
  }
  static uint32_t GroupId(const std::string& group);
  // The name of group |id|, or the number itself for an unknown one.
  static std::string GroupName(uint32_t id);

  // Replies as the kernel builds them.
  struct RateInfo {
    uint32_t bitrate_100kbps = 0;
    int mcs = -1;      // absent when negative
    int vht_mcs = -1;  // absent when negative
    int vht_nss = -1;  // absent when negative
    bool short_gi = false;
    unsigned width_mhz = 20;  // 5, 10, 20, 40, 80 or 160
    // False leaves the whole record out, as drivers do for a station that
    // has not exchanged data frames yet.
    bool present = true;
  };
  struct StationInfo {
    uint32_t inactive_time_ms = 0;
    uint32_t connected_time_s = 0;
    uint32_t rx_packets = 0;
    uint32_t tx_packets = 0;
    uint32_t tx_failed = 0;
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    int8_t signal_dbm = 0;
    int8_t signal_avg_dbm = 0;
    uint16_t peer_link_id = 0;
    bool authorized = true;
    bool wme = false;
    bool short_preamble = false;
    bool mfp = false;
    bool tdls_peer = false;
    RateInfo tx_rate;
    RateInfo rx_rate;
  };
  struct Interface {
    uint32_t index = 0;
    std::string name;
    uint32_t wiphy = 0;
    uint32_t type = NL80211_IFTYPE_AP;
    ByteString mac;
    uint32_t frequency_mhz = 0;  // absent when 0
    // The operating channel's mode (NL80211_CHAN_*, NL80211_CHAN_WIDTH_*),
    // absent when negative, and its centre frequencies, absent when 0.
    int channel_type = -1;
    int channel_width = -1;
    uint32_t center_freq1 = 0;
    uint32_t center_freq2 = 0;
    std::string ssid;  // absent when empty
  };
  static Nl80211Message MakeInterface(const Interface& interface);
  static Nl80211Message MakeStation(uint32_t interface_index,
                                    const ByteString& mac,
                                    const StationInfo& info);
  struct RegulatoryRule {
    uint32_t start_khz;
    uint32_t end_khz;
    uint32_t max_bandwidth_khz;
    uint32_t max_eirp_mbm;
    uint32_t flags;
  };
  static Nl80211Message MakeRegulatory(
      const std::string& alpha2, uint8_t dfs_region,
      const std::vector<RegulatoryRule>& rules);
  struct ScanResult {
    ByteString bssid;
    uint32_t frequency_mhz = 0;
    int32_t signal_mbm = 0;
    uint64_t tsf = 0;
    uint16_t capability = 0;
    ByteString information_elements;
  };
  static Nl80211Message MakeScanResult(uint32_t interface_index,
                                       const ScanResult& result);
  // One channel's survey; a time of kAbsent is left out, as drivers leave
  // out what they do not measure.
  struct Survey {
    static constexpr uint64_t kAbsent = ~uint64_t{0};
    uint32_t frequency_mhz = 0;
    bool has_noise = true;
    int8_t noise_dbm = 0;
    bool in_use = false;
    uint64_t time_ms = 0;
    uint64_t busy_ms = kAbsent;
    uint64_t ext_busy_ms = kAbsent;
    uint64_t rx_ms = kAbsent;
    uint64_t tx_ms = kAbsent;
  };
  static Nl80211Message MakeSurvey(uint32_t interface_index,
                                   const Survey& survey);
  struct MeshPathInfo {
    uint32_t frame_queue_length = 0;
    uint32_t metric = 0;
    uint8_t flags = 0;  // NL80211_MPATH_FLAG_*
  };
  // One entry of a mesh path dump: the route to |destination| through
  // |next_hop|.
  static Nl80211Message MakeMeshPath(uint32_t interface_index,
                                     const ByteString& destination,
                                     const ByteString& next_hop,
                                     const MeshPathInfo& info);
  // One entry of a mesh proxy path dump: |destination| outside the mesh,
  // reached through |mesh_node|.
  static Nl80211Message MakeMeshProxyPath(uint32_t interface_index,
                                          const ByteString& destination,
                                          const ByteString& mesh_node);

 private:
  struct Client {
    int fd;
    std::set<uint32_t> groups;
    base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
  };
  class InProcessSocket;

  // Reads and answers every request waiting on |fd|.
  void ServeClient(int fd);
  void OnAccept();
  void HandleRequest(Client* client, const ByteString& bytes);
  void HandleControlRequest(Client* client, const ByteString& bytes);
  void HandleNl80211Request(Client* client, const ByteString& bytes);
  void SendError(Client* client, const struct nlmsghdr& request, uint32_t error,
                 const std::string& text);
  void Send(Client* client, const ByteString& bytes);
  void RemoveClient(int fd);

  std::map<int, Client> clients_;
  std::map<uint8_t, Responder> responders_;
  std::vector<Nl80211Message> requests_;
  RequestObserver request_observer_;
  ClientObserver client_observer_;
  bool nl80211_available_ = true;
  int listen_fd_ = -1;
  base::MessageLoop::WatchId listen_watch_ = base::MessageLoop::kNullWatchId;
  base::MessageLoop* loop_ = nullptr;
  base::WeakPtrFactory<FakeNetlinkKernel> weak_factory_{this};
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_FAKE_NETLINK_KERNEL_H_
