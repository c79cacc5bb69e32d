#include "platform/kestro/fake_netlink_kernel.h"

#include <errno.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "platform/base/callback.h"
#include "platform/base/logging.h"

namespace kestro {

namespace {

struct GroupEntry {
  const char* name;
  uint32_t id;
};
constexpr GroupEntry kGroups[] = {
    {"config", 5}, {"scan", 6},   {"regulatory", 7},
    {"mlme", 8},   {"vendor", 9}, {"nan", 10},
};

bool ReadDatagram(int fd, ByteString* out, bool* closed) {
  *closed = false;
  ssize_t length = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) return false;
  if (length == 0) {
    // Either an empty datagram or the peer went away.
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got == 0) *closed = true;
    return false;
  }
  ByteString buffer(static_cast<size_t>(length));
  ssize_t got = recv(fd, buffer.GetData(), buffer.GetLength(), MSG_DONTWAIT);
  if (got <= 0) return false;
  buffer.Resize(static_cast<size_t>(got));
  *out = buffer;
  return true;
}

void AddRate(AttributeList* station_info, int id,
             const FakeNetlinkKernel::RateInfo& rate) {
  if (!rate.present) return;
  station_info->CreateNestedAttribute(id, "rate");
  AttributeListRefPtr list;
  station_info->GetNestedAttributeList(id, &list);
  list->SetU32AttributeValue(NL80211_RATE_INFO_BITRATE32, rate.bitrate_100kbps);
  list->SetU16AttributeValue(NL80211_RATE_INFO_BITRATE,
                             static_cast<uint16_t>(rate.bitrate_100kbps > 0xffff
                                                       ? 0
                                                       : rate.bitrate_100kbps));
  if (rate.mcs >= 0) {
    list->SetU8AttributeValue(NL80211_RATE_INFO_MCS,
                              static_cast<uint8_t>(rate.mcs));
  }
  if (rate.vht_mcs >= 0) {
    list->SetU8AttributeValue(NL80211_RATE_INFO_VHT_MCS,
                              static_cast<uint8_t>(rate.vht_mcs));
  }
  if (rate.vht_nss >= 0) {
    list->SetU8AttributeValue(NL80211_RATE_INFO_VHT_NSS,
                              static_cast<uint8_t>(rate.vht_nss));
  }
  if (rate.short_gi)
    list->SetFlagAttributeValue(NL80211_RATE_INFO_SHORT_GI, true);
  switch (rate.width_mhz) {
    case 5:
      list->SetFlagAttributeValue(NL80211_RATE_INFO_5_MHZ_WIDTH, true);
      break;
    case 10:
      list->SetFlagAttributeValue(NL80211_RATE_INFO_10_MHZ_WIDTH, true);
      break;
    case 40:
      list->SetFlagAttributeValue(NL80211_RATE_INFO_40_MHZ_WIDTH, true);
      break;
    case 80:
      list->SetFlagAttributeValue(NL80211_RATE_INFO_80_MHZ_WIDTH, true);
      break;
    case 160:
      list->SetFlagAttributeValue(NL80211_RATE_INFO_160_MHZ_WIDTH, true);
      break;
    default:
      break;
  }
}

}  // namespace

// The client end of a socket pair whose other end this kernel serves as
// soon as something was written to it.
class FakeNetlinkKernel::InProcessSocket : public NetlinkSocket {
 public:
  InProcessSocket(base::WeakPtr<FakeNetlinkKernel> kernel, int fd,
                  int kernel_fd)
      : kernel_(kernel),
        inner_(CreateSeqpacketNetlinkSocket(fd)),
        kernel_fd_(kernel_fd) {}
  ~InProcessSocket() override {
    if (FakeNetlinkKernel* kernel = kernel_.get()) {
      kernel->RemoveClient(kernel_fd_);
    }
  }

  int file_descriptor() const override { return inner_->file_descriptor(); }
  bool SendMessage(const ByteString& message) override {
    if (!inner_->SendMessage(message)) return false;
    Serve();
    return true;
  }
  bool RecvMessage(ByteString* message) override {
    return inner_->RecvMessage(message);
  }
  bool peer_closed() const override { return inner_->peer_closed(); }
  bool SubscribeToEvents(uint32_t group_id) override {
    if (!inner_->SubscribeToEvents(group_id)) return false;
    Serve();
    return true;
  }

 private:
  void Serve() {
    if (FakeNetlinkKernel* kernel = kernel_.get()) {
      kernel->ServeClient(kernel_fd_);
    }
  }

  base::WeakPtr<FakeNetlinkKernel> kernel_;
  std::unique_ptr<NetlinkSocket> inner_;
  int kernel_fd_;
};

FakeNetlinkKernel::Response FakeNetlinkKernel::Response::Replies(
    std::vector<Nl80211Message> replies) {
  Response response;
  response.replies = std::move(replies);
  return response;
}

FakeNetlinkKernel::Response FakeNetlinkKernel::Response::Error(
    uint32_t error, const std::string& text) {
  Response response;
  response.error = error;
  response.error_text = text;
  return response;
}

FakeNetlinkKernel::Response FakeNetlinkKernel::Response::NoReply() {
  Response response;
  response.no_reply = true;
  return response;
}

FakeNetlinkKernel::FakeNetlinkKernel() = default;

FakeNetlinkKernel::~FakeNetlinkKernel() {
  bool on_loop = loop_ && base::MessageLoop::current() == loop_;
  for (auto& entry : clients_) {
    if (on_loop && entry.second.watch != base::MessageLoop::kNullWatchId) {
      loop_->CancelWatch(entry.second.watch);
    }
    close(entry.first);
  }
  if (listen_fd_ >= 0) {
    if (on_loop) loop_->CancelWatch(listen_watch_);
    close(listen_fd_);
  }
}

std::string FakeNetlinkKernel::GroupName(uint32_t id) {
  for (const auto& entry : kGroups) {
    if (id == entry.id) return entry.name;
  }
  return std::to_string(id);
}

uint32_t FakeNetlinkKernel::GroupId(const std::string& group) {
  for (const auto& entry : kGroups) {
    if (group == entry.name) return entry.id;
  }
  return 0;
}

std::unique_ptr<NetlinkSocket> FakeNetlinkKernel::CreateSocket() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                 fds) != 0) {
    PLOG(ERROR) << "socketpair";
    return nullptr;
  }
  clients_[fds[1]] = Client{fds[1], {}, base::MessageLoop::kNullWatchId};
  return std::make_unique<InProcessSocket>(weak_factory_.GetWeakPtr(), fds[0],
                                           fds[1]);
}

bool FakeNetlinkKernel::Listen(const std::string& path) {
  struct sockaddr_un address = {};
  if (path.size() >= sizeof(address.sun_path)) return false;
  loop_ = base::MessageLoop::current();
  CHECK(loop_) << "FakeNetlinkKernel::Listen needs a message loop";
  listen_fd_ =
      socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return false;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&address),
           sizeof(address)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    PLOG(ERROR) << "Cannot listen at " << path;
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  listen_watch_ = loop_->WatchFileDescriptor(
      listen_fd_, true, base::MessageLoop::kRead,
      base::BindWeak(weak_factory_.GetWeakPtr(), &FakeNetlinkKernel::OnAccept));
  return true;
}

void FakeNetlinkKernel::OnAccept() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  Client& client = clients_[fd];
  client.fd = fd;
  client.watch = loop_->WatchFileDescriptor(
      fd, true, base::MessageLoop::kRead,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &FakeNetlinkKernel::ServeClient, fd));
}

void FakeNetlinkKernel::RemoveClient(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  if (loop_ && it->second.watch != base::MessageLoop::kNullWatchId) {
    loop_->CancelWatch(it->second.watch);
  }
  close(fd);
  clients_.erase(it);
}

void FakeNetlinkKernel::SetResponder(uint8_t command, Responder responder) {
  responders_[command] = std::move(responder);
}

void FakeNetlinkKernel::SetResponse(uint8_t command, const Response& response) {
  responders_[command] = [response](const Nl80211Message&) { return response; };
}

void FakeNetlinkKernel::ServeClient(int fd) {
  ByteString datagram;
  bool closed = false;
  while (clients_.count(fd) && ReadDatagram(fd, &datagram, &closed)) {
    size_t offset = 0;
    while (offset + NLMSG_HDRLEN <= datagram.GetLength()) {
      ByteString rest =
          datagram.GetSubstring(offset, datagram.GetLength() - offset);
      struct nlmsghdr header;
      if (!NetlinkMessage::PeekHeader(rest, &header)) break;
      auto it = clients_.find(fd);
      if (it == clients_.end()) return;
      HandleRequest(&it->second, rest.GetSubstring(0, header.nlmsg_len));
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  if (closed) RemoveClient(fd);
}

void FakeNetlinkKernel::HandleRequest(Client* client, const ByteString& bytes) {
  struct nlmsghdr header;
  NetlinkMessage::PeekHeader(bytes, &header);
  if (header.nlmsg_type == NetlinkSocket::kSubscribeMessageType) {
    uint32_t group = 0;
    if (bytes.GetLength() >= NLMSG_HDRLEN + sizeof(group)) {
      memcpy(&group, bytes.GetConstData() + NLMSG_HDRLEN, sizeof(group));
      client->groups.insert(group);
      if (client_observer_) client_observer_("join " + GroupName(group));
    }
    return;
  }
  if (header.nlmsg_type == GENL_ID_CTRL) {
    HandleControlRequest(client, bytes);
  } else if (header.nlmsg_type == kNl80211FamilyId && nl80211_available_) {
    HandleNl80211Request(client, bytes);
  } else {
    SendError(client, header, EOPNOTSUPP, "");
  }
}

void FakeNetlinkKernel::HandleControlRequest(Client* client,
                                             const ByteString& bytes) {
  ControlNetlinkMessage request;
  struct nlmsghdr header;
  NetlinkMessage::PeekHeader(bytes, &header);
  std::string name;
  if (!request.InitFromPacket(bytes) ||
      request.command() != CTRL_CMD_GETFAMILY ||
      !request.const_attributes()->GetStringAttributeValue(
          CTRL_ATTR_FAMILY_NAME, &name)) {
    SendError(client, header, EINVAL, "");
    return;
  }
  if (client_observer_) client_observer_("family " + name);
  if (name != Nl80211Message::kMessageTypeString || !nl80211_available_) {
    SendError(client, header, ENOENT, "");
    return;
  }
  ControlNetlinkMessage reply(CTRL_CMD_NEWFAMILY);
  reply.set_version(2);
  AttributeListRefPtr attributes = reply.attributes();
  attributes->SetStringAttributeValue(CTRL_ATTR_FAMILY_NAME, name);
  attributes->SetU16AttributeValue(CTRL_ATTR_FAMILY_ID, kNl80211FamilyId);
  attributes->SetU32AttributeValue(CTRL_ATTR_VERSION, 1);
  attributes->CreateNestedAttribute(CTRL_ATTR_MCAST_GROUPS, "groups");
  AttributeListRefPtr groups;
  attributes->GetNestedAttributeList(CTRL_ATTR_MCAST_GROUPS, &groups);
  int index = 1;
  for (const auto& entry : kGroups) {
    groups->CreateNestedAttribute(index, "group");
    AttributeListRefPtr group;
    groups->GetNestedAttributeList(index, &group);
    group->SetU32AttributeValue(CTRL_ATTR_MCAST_GRP_ID, entry.id);
    group->SetStringAttributeValue(CTRL_ATTR_MCAST_GRP_NAME, entry.name);
    ++index;
  }
  Send(client, reply.Encode(header.nlmsg_seq));
  if (header.nlmsg_flags & NLM_F_ACK) SendError(client, header, 0, "");
}

void FakeNetlinkKernel::HandleNl80211Request(Client* client,
                                             const ByteString& bytes) {
  struct nlmsghdr header;
  NetlinkMessage::PeekHeader(bytes, &header);
  Nl80211Message request;
  if (!request.InitFromPacket(bytes)) {
    SendError(client, header, EINVAL, "");
    return;
  }
  requests_.push_back(request);
  if (request_observer_) request_observer_(request);
  // The observer may have ended this client (a test stopping the fake).
  if (!clients_.count(client->fd)) return;
  auto responder = responders_.find(request.command());
  Response response = responder == responders_.end()
                          ? Response::Error(EOPNOTSUPP)
                          : responder->second(request);
  if (response.no_reply) return;
  if (response.error != 0) {
    SendError(client, header, response.error, response.error_text);
    return;
  }
  bool dump = request.is_dump();
  for (Nl80211Message reply : response.replies) {
    reply.set_message_type(kNl80211FamilyId);
    reply.set_flags(dump ? NLM_F_MULTI : 0);
    Send(client, reply.Encode(header.nlmsg_seq));
    if (!clients_.count(client->fd)) return;
  }
  if (dump) {
    DoneMessage done;
    done.set_flags(NLM_F_MULTI);
    Send(client, done.Encode(header.nlmsg_seq));
  } else if (header.nlmsg_flags & NLM_F_ACK) {
    SendError(client, header, 0, "");
  }
}

void FakeNetlinkKernel::SendError(Client* client,
                                  const struct nlmsghdr& request,
                                  uint32_t error, const std::string& text) {
  ErrorAckMessage ack(error, text);
  ack.set_request_header(request);
  Send(client, ack.Encode(request.nlmsg_seq));
}

void FakeNetlinkKernel::Send(Client* client, const ByteString& bytes) {
  if (send(client->fd, bytes.GetConstData(), bytes.GetLength(),
           MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    PLOG(WARNING) << "Fake netlink kernel could not send";
  }
}

void FakeNetlinkKernel::SendBroadcast(const std::string& group,
                                      Nl80211Message message) {
  uint32_t group_id = GroupId(group);
  message.set_message_type(kNl80211FamilyId);
  message.set_flags(0);
  ByteString bytes = message.Encode(0);
  std::vector<int> targets;
  for (const auto& entry : clients_) {
    if (entry.second.groups.count(group_id)) targets.push_back(entry.first);
  }
  for (int fd : targets) {
    auto it = clients_.find(fd);
    if (it != clients_.end()) Send(&it->second, bytes);
  }
}

Nl80211Message FakeNetlinkKernel::MakeInterface(const Interface& interface) {
  Nl80211Message message(NL80211_CMD_NEW_INTERFACE);
  AttributeListRefPtr attributes = message.attributes();
  attributes->SetU32AttributeValue(NL80211_ATTR_IFINDEX, interface.index);
  attributes->SetStringAttributeValue(NL80211_ATTR_IFNAME, interface.name);
  attributes->SetU32AttributeValue(NL80211_ATTR_WIPHY, interface.wiphy);
  attributes->SetU32AttributeValue(NL80211_ATTR_IFTYPE, interface.type);
  attributes->SetRawAttributeValue(NL80211_ATTR_MAC, interface.mac);
  if (interface.frequency_mhz) {
    attributes->SetU32AttributeValue(NL80211_ATTR_WIPHY_FREQ,
                                     interface.frequency_mhz);
  }
  if (interface.channel_type >= 0) {
    attributes->SetU32AttributeValue(NL80211_ATTR_WIPHY_CHANNEL_TYPE,
                                     interface.channel_type);
  }
  if (interface.channel_width >= 0) {
    attributes->SetU32AttributeValue(NL80211_ATTR_CHANNEL_WIDTH,
                                     interface.channel_width);
  }
  if (interface.center_freq1) {
    attributes->SetU32AttributeValue(NL80211_ATTR_CENTER_FREQ1,
                                     interface.center_freq1);
  }
  if (interface.center_freq2) {
    attributes->SetU32AttributeValue(NL80211_ATTR_CENTER_FREQ2,
                                     interface.center_freq2);
  }
  if (!interface.ssid.empty()) {
    attributes->SetRawAttributeValue(
        NL80211_ATTR_SSID,
        ByteString(interface.ssid.data(), interface.ssid.size()));
  }
  return message;
}

Nl80211Message FakeNetlinkKernel::MakeStation(uint32_t interface_index,
                                              const ByteString& mac,
                                              const StationInfo& info) {
  Nl80211Message message(NL80211_CMD_NEW_STATION);
  AttributeListRefPtr attributes = message.attributes();
  attributes->SetU32AttributeValue(NL80211_ATTR_IFINDEX, interface_index);
  attributes->SetRawAttributeValue(NL80211_ATTR_MAC, mac);
  attributes->CreateNestedAttribute(NL80211_ATTR_STA_INFO, "sta_info");
  AttributeListRefPtr station;
  attributes->GetNestedAttributeList(NL80211_ATTR_STA_INFO, &station);
  station->SetU32AttributeValue(NL80211_STA_INFO_INACTIVE_TIME,
                                info.inactive_time_ms);
  station->SetU32AttributeValue(NL80211_STA_INFO_CONNECTED_TIME,
                                info.connected_time_s);
  station->SetU32AttributeValue(NL80211_STA_INFO_RX_PACKETS, info.rx_packets);
  station->SetU32AttributeValue(NL80211_STA_INFO_TX_PACKETS, info.tx_packets);
  station->SetU32AttributeValue(NL80211_STA_INFO_TX_FAILED, info.tx_failed);
  station->SetU64AttributeValue(NL80211_STA_INFO_RX_BYTES64, info.rx_bytes);
  station->SetU64AttributeValue(NL80211_STA_INFO_TX_BYTES64, info.tx_bytes);
  station->SetU32AttributeValue(NL80211_STA_INFO_RX_BYTES,
                                static_cast<uint32_t>(info.rx_bytes));
  station->SetU32AttributeValue(NL80211_STA_INFO_TX_BYTES,
                                static_cast<uint32_t>(info.tx_bytes));
  station->SetU8AttributeValue(NL80211_STA_INFO_SIGNAL,
                               static_cast<uint8_t>(info.signal_dbm));
  station->SetU8AttributeValue(NL80211_STA_INFO_SIGNAL_AVG,
                               static_cast<uint8_t>(info.signal_avg_dbm));
  if (info.peer_link_id) {
    station->SetU16AttributeValue(NL80211_STA_INFO_LLID, info.peer_link_id);
  }
  AddRate(station.get(), NL80211_STA_INFO_TX_BITRATE, info.tx_rate);
  AddRate(station.get(), NL80211_STA_INFO_RX_BITRATE, info.rx_rate);
  struct nl80211_sta_flag_update flags = {};
  flags.mask =
      (1u << NL80211_STA_FLAG_AUTHORIZED) | (1u << NL80211_STA_FLAG_WME) |
      (1u << NL80211_STA_FLAG_SHORT_PREAMBLE) | (1u << NL80211_STA_FLAG_MFP) |
      (1u << NL80211_STA_FLAG_TDLS_PEER) |
      (1u << NL80211_STA_FLAG_AUTHENTICATED) |
      (1u << NL80211_STA_FLAG_ASSOCIATED);
  flags.set = (1u << NL80211_STA_FLAG_AUTHENTICATED) |
              (1u << NL80211_STA_FLAG_ASSOCIATED);
  if (info.authorized) flags.set |= 1u << NL80211_STA_FLAG_AUTHORIZED;
  if (info.wme) flags.set |= 1u << NL80211_STA_FLAG_WME;
  if (info.short_preamble) flags.set |= 1u << NL80211_STA_FLAG_SHORT_PREAMBLE;
  if (info.mfp) flags.set |= 1u << NL80211_STA_FLAG_MFP;
  if (info.tdls_peer) flags.set |= 1u << NL80211_STA_FLAG_TDLS_PEER;
  station->SetRawAttributeValue(
      NL80211_STA_INFO_STA_FLAGS,
      ByteString(reinterpret_cast<unsigned char*>(&flags), sizeof(flags)));
  return message;
}

Nl80211Message FakeNetlinkKernel::MakeRegulatory(
    const std::string& alpha2, uint8_t dfs_region,
    const std::vector<RegulatoryRule>& rules) {
  Nl80211Message message(NL80211_CMD_GET_REG);
  AttributeListRefPtr attributes = message.attributes();
  attributes->SetStringAttributeValue(NL80211_ATTR_REG_ALPHA2, alpha2);
  attributes->SetU8AttributeValue(NL80211_ATTR_DFS_REGION, dfs_region);
  attributes->CreateNestedAttribute(NL80211_ATTR_REG_RULES, "rules");
  AttributeListRefPtr list;
  attributes->GetNestedAttributeList(NL80211_ATTR_REG_RULES, &list);
  int index = 0;
  for (const auto& rule : rules) {
    list->CreateNestedAttribute(index, "rule");
    AttributeListRefPtr entry;
    list->GetNestedAttributeList(index, &entry);
    entry->SetU32AttributeValue(NL80211_ATTR_REG_RULE_FLAGS, rule.flags);
    entry->SetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_START, rule.start_khz);
    entry->SetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_END, rule.end_khz);
    entry->SetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_MAX_BW,
                                rule.max_bandwidth_khz);
    entry->SetU32AttributeValue(NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN, 0);
    entry->SetU32AttributeValue(NL80211_ATTR_POWER_RULE_MAX_EIRP,
                                rule.max_eirp_mbm);
    ++index;
  }
  return message;
}

Nl80211Message FakeNetlinkKernel::MakeScanResult(uint32_t interface_index,
                                                 const ScanResult& result) {
  Nl80211Message message(NL80211_CMD_NEW_SCAN_RESULTS);
  AttributeListRefPtr attributes = message.attributes();
  attributes->SetU32AttributeValue(NL80211_ATTR_IFINDEX, interface_index);
  attributes->SetU32AttributeValue(NL80211_ATTR_GENERATION, 1);
  attributes->CreateNestedAttribute(NL80211_ATTR_BSS, "bss");
  AttributeListRefPtr bss;
  attributes->GetNestedAttributeList(NL80211_ATTR_BSS, &bss);
  bss->SetRawAttributeValue(NL80211_BSS_BSSID, result.bssid);
  bss->SetU32AttributeValue(NL80211_BSS_FREQUENCY, result.frequency_mhz);
  bss->SetU64AttributeValue(NL80211_BSS_TSF, result.tsf);
  bss->SetU16AttributeValue(NL80211_BSS_CAPABILITY, result.capability);
  bss->SetU32AttributeValue(NL80211_BSS_SIGNAL_MBM,
                            static_cast<uint32_t>(result.signal_mbm));
  bss->SetRawAttributeValue(NL80211_BSS_INFORMATION_ELEMENTS,
                            result.information_elements);
  return message;
}

Nl80211Message FakeNetlinkKernel::MakeMeshPath(uint32_t interface_index,
                                               const ByteString& destination,
                                               const ByteString& next_hop,
                                               const MeshPathInfo& info) {
  Nl80211Message message(NL80211_CMD_NEW_MPATH);
  AttributeListRefPtr attributes = message.attributes();
  attributes->SetU32AttributeValue(NL80211_ATTR_IFINDEX, interface_index);
  attributes->SetRawAttributeValue(NL80211_ATTR_MAC, destination);
  attributes->SetRawAttributeValue(NL80211_ATTR_MPATH_NEXT_HOP, next_hop);
  attributes->CreateNestedAttribute(NL80211_ATTR_MPATH_INFO, "mpath_info");
  attributes->SetNestedAttributeHasAValue(NL80211_ATTR_MPATH_INFO);
  AttributeListRefPtr path;
  attributes->GetNestedAttributeList(NL80211_ATTR_MPATH_INFO, &path);
  path->SetU32AttributeValue(NL80211_MPATH_INFO_FRAME_QLEN,
                             info.frame_queue_length);
  path->SetU32AttributeValue(NL80211_MPATH_INFO_METRIC, info.metric);
  path->SetU8AttributeValue(NL80211_MPATH_INFO_FLAGS, info.flags);
  return message;
}

Nl80211Message FakeNetlinkKernel::MakeMeshProxyPath(
    uint32_t interface_index, const ByteString& destination,
    const ByteString& mesh_node) {
  // The kernel answers proxy path dumps in the mesh path's form, the
  // proxying node in the next hop's place and the path figures zero.
  return MakeMeshPath(interface_index, destination, mesh_node, MeshPathInfo());
}

Nl80211Message FakeNetlinkKernel::MakeSurvey(uint32_t interface_index,
                                             const Survey& survey) {
  Nl80211Message message(NL80211_CMD_NEW_SURVEY_RESULTS);
  AttributeListRefPtr attributes = message.attributes();
  attributes->SetU32AttributeValue(NL80211_ATTR_IFINDEX, interface_index);
  attributes->CreateNestedAttribute(NL80211_ATTR_SURVEY_INFO, "survey");
  AttributeListRefPtr info;
  attributes->GetNestedAttributeList(NL80211_ATTR_SURVEY_INFO, &info);
  info->SetU32AttributeValue(NL80211_SURVEY_INFO_FREQUENCY,
                             survey.frequency_mhz);
  if (survey.has_noise) {
    info->SetU8AttributeValue(NL80211_SURVEY_INFO_NOISE,
                              static_cast<uint8_t>(survey.noise_dbm));
  }
  if (survey.in_use)
    info->SetFlagAttributeValue(NL80211_SURVEY_INFO_IN_USE, true);
  const std::pair<int, uint64_t> times[] = {
      {NL80211_SURVEY_INFO_TIME, survey.time_ms},
      {NL80211_SURVEY_INFO_TIME_BUSY, survey.busy_ms},
      {NL80211_SURVEY_INFO_TIME_EXT_BUSY, survey.ext_busy_ms},
      {NL80211_SURVEY_INFO_TIME_RX, survey.rx_ms},
      {NL80211_SURVEY_INFO_TIME_TX, survey.tx_ms}};
  for (const auto& [id, value] : times) {
    if (value != Survey::kAbsent) info->SetU64AttributeValue(id, value);
  }
  return message;
}

}  // namespace kestro
