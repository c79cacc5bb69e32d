#include "ap-daemons/common/nl80211_manager.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <utility>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

using kestro::NetlinkManager;
using kestro::Nl80211Message;

// The code of a failure found before anything was sent, as the kernel
// would report it for a request without these attributes.
constexpr int32_t kInvalidArgument = EINVAL;

// Runs the per-item callback with a view built on the stack, or skips a
// reply that lacks what the view reads. A single request has no other
// outcome to report, so its skipped reply becomes its error.
template <typename View>
std::function<void(const Nl80211Message&)> MakeItemHandler(
    const std::function<void(const View&)>& callback,
    const Nl80211Manager::DoneCallback& done_callback, bool is_dump,
    const char* what) {
  return [callback, done_callback, is_dump, what](const Nl80211Message& reply) {
    std::string missing;
    if (!View::IsUsable(reply, &missing)) {
      LOG(WARNING) << "Ignoring nl80211 " << what << " without " << missing;
      if (!is_dump && done_callback) {
        Nl80211Error error{"Malformed " + std::string(what) + ": no " + missing,
                           kInvalidArgument};
        done_callback(&error);
      }
      return;
    }
    View view(&reply);
    if (callback) callback(view);
  };
}

void Send(NetlinkManager* netlink_manager, Nl80211Message* request,
          const std::function<void(const Nl80211Message&)>& item_handler,
          const Nl80211Manager::DoneCallback& done_callback) {
  bool is_dump = request->is_dump();
  // The outcome reaches the caller through the callbacks only.
  netlink_manager->SendNl80211Message(
      request, item_handler, &NetlinkManager::OnAckDoNothing,
      [done_callback, is_dump](NetlinkManager::AuxiliaryMessageType reason,
                               const kestro::NetlinkMessage* raw_message) {
        Nl80211Manager::OnReply(done_callback, is_dump, reason, raw_message);
      });
}

template <typename View>
bool Dump(const std::string& interface_name, uint8_t command,
          NetlinkManager* netlink_manager,
          const std::function<void(const View&)>& callback,
          const Nl80211Manager::DoneCallback& done_callback, const char* what) {
  uint32_t interface = if_nametoindex(interface_name.c_str());
  if (interface == 0) return false;
  Nl80211Message request(command);
  CHECK(request.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                   interface));
  request.AddFlag(NLM_F_DUMP);
  Send(netlink_manager, &request,
       MakeItemHandler<View>(callback, done_callback, true, what),
       done_callback);
  return true;
}

}  // namespace

void Nl80211Manager::GetStationForEvent(const kestro::Nl80211Message& event,
                                        kestro::NetlinkManager* netlink_manager,
                                        const StationCallback& station_callback,
                                        const DoneCallback& done_callback) {
  uint32_t interface = 0;
  if (!event.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                      &interface)) {
    Nl80211Error error{"Missing interface index attribute", kInvalidArgument};
    if (done_callback) done_callback(&error);
    return;
  }
  kestro::ByteString address;
  if (!event.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                      &address) ||
      address.GetLength() != kMacAddressLength) {
    Nl80211Error error{"Missing MAC address attribute", kInvalidArgument};
    if (done_callback) done_callback(&error);
    return;
  }
  Nl80211Message request(NL80211_CMD_GET_STATION);
  CHECK(request.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                   interface));
  CHECK(request.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, address));
  Send(netlink_manager, &request,
       MakeItemHandler<Nl80211Station>(station_callback, done_callback, false,
                                       "station"),
       done_callback);
}

bool Nl80211Manager::GetStations(const std::string& interface_name,
                                 kestro::NetlinkManager* netlink_manager,
                                 const StationCallback& station_callback,
                                 const DoneCallback& done_callback) {
  return Dump<Nl80211Station>(interface_name, NL80211_CMD_GET_STATION,
                              netlink_manager, station_callback, done_callback,
                              "station");
}

bool Nl80211Manager::GetMeshPaths(const std::string& interface_name,
                                  kestro::NetlinkManager* netlink_manager,
                                  const MeshPathCallback& mesh_path_callback,
                                  const DoneCallback& done_callback) {
  return Dump<Nl80211MeshPath>(interface_name, NL80211_CMD_GET_MPATH,
                               netlink_manager, mesh_path_callback,
                               done_callback, "mesh path");
}

bool Nl80211Manager::GetMeshProxyPaths(
    const std::string& interface_name, kestro::NetlinkManager* netlink_manager,
    const MeshProxyPathCallback& mesh_proxy_path_callback,
    const DoneCallback& done_callback) {
  return Dump<Nl80211MeshProxyPath>(interface_name, NL80211_CMD_GET_MPP,
                                    netlink_manager, mesh_proxy_path_callback,
                                    done_callback, "mesh proxy path");
}

bool Nl80211Manager::GetRegulatoryRules(
    kestro::NetlinkManager* netlink_manager,
    const RegRulesCallback& reg_rules_callback,
    const DoneCallback& done_callback) {
  Nl80211Message request(NL80211_CMD_GET_REG);
  auto item_handler = [reg_rules_callback](const Nl80211Message& reply) {
    if (!reg_rules_callback) return;
    std::string missing;
    if (!Nl80211RegRules::IsUsable(reply, &missing)) {
      LOG(WARNING) << "Regulatory reply without " << missing;
      reg_rules_callback(nullptr);
      return;
    }
    Nl80211RegRules reg_rules(reply);
    reg_rules_callback(&reg_rules);
  };
  Send(netlink_manager, &request, item_handler, done_callback);
  return true;
}

// static
bool Nl80211Manager::GetStation(const std::string& interface_name,
                                const MacAddress& mac_address,
                                kestro::NetlinkManager* netlink_manager,
                                const StationCallback& station_callback,
                                const DoneCallback& done_callback) {
  uint32_t interface = if_nametoindex(interface_name.c_str());
  if (interface == 0) return false;
  Nl80211Message request(NL80211_CMD_GET_STATION);
  CHECK(request.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                   interface));
  CHECK(request.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC,
                                                   mac_address.address()));
  Send(netlink_manager, &request,
       MakeItemHandler<Nl80211Station>(station_callback, done_callback, false,
                                       "station"),
       done_callback);
  return true;
}

// static
void Nl80211Manager::LogError(const Nl80211Error* error) {
  if (!error) return;
  LOG(WARNING) << "Netlink error " << error->code << ": " << error->message;
}

// static
void Nl80211Manager::OnReply(
    const DoneCallback& done_callback, bool is_dump,
    kestro::NetlinkManager::AuxiliaryMessageType reason,
    const kestro::NetlinkMessage* raw_message) {
  if (raw_message) {
    switch (raw_message->message_type()) {
      case kestro::DoneMessage::kMessageType:
        // A single request's success was the arrival of its item.
        if (is_dump && done_callback) done_callback(nullptr);
        return;
      case kestro::ErrorAckMessage::kMessageType: {
        const auto* ack =
            static_cast<const kestro::ErrorAckMessage*>(raw_message);
        Nl80211Error error{ack->ToString(),
                           -static_cast<int32_t>(ack->error())};
        if (done_callback) done_callback(&error);
        return;
      }
      default:
        VLOG(1) << "Unexpected message received: type "
                << raw_message->message_type();
        // The library has ended the request: say so, or the caller waits
        // for an outcome that never comes.
        if (reason != NetlinkManager::kUnexpectedResponseType) return;
        break;
    }
  }
  Nl80211Error error;
  error.code = reason;
  switch (reason) {
    case NetlinkManager::kTimeoutWaitingForResponse:
      error.message = "Netlink response timeout";
      break;
    case NetlinkManager::kUnexpectedResponseType:
      error.message = "Unexpected Netlink response type";
      break;
    default:
      error.message = "Unknown Netlink error";
      break;
  }
  if (done_callback) done_callback(&error);
}

// static
bool Nl80211Manager::StartNetlinkManager(
    kestro::NetlinkManager* netlink_manager,
    std::unique_ptr<kestro::NetlinkSocket> socket) {
  const bool initialized = socket ? netlink_manager->Init(std::move(socket))
                                  : netlink_manager->Init();
  if (!initialized) {
    LOG(ERROR) << "Unable to open generic netlink";
    return false;
  }
  const uint16_t family =
      netlink_manager->GetFamily(kestro::Nl80211Message::kMessageTypeString,
                                 kestro::Nl80211Message::CreateMessage);
  kestro::Nl80211Message::SetMessageType(family);
  netlink_manager->SubscribeToEvents(kestro::Nl80211Message::kMessageTypeString,
                                     kestro::NetlinkManager::kEventTypeMlme);
  netlink_manager->Start();
  return true;
}

}  // namespace ap
}  // namespace quorvane
