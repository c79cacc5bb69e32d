#include "ap-daemons/steerling/event_uploader.h"

#include <utility>

#include "ap-daemons/steerling/hostapd_interface.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/callback.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

using harrowgate::proto::ClientCapabilities;
using harrowgate::proto::ClientEventInfo;
using harrowgate::proto::ClientProbeRequestInfo;
using harrowgate::proto::Event;
using harrowgate::proto::WifiInterface;

template <typename T>
struct TextEntry {
  const char* text;
  T value;
};

template <typename T, size_t N>
T Lookup(const TextEntry<T> (&table)[N], const std::string& text) {
  for (const TextEntry<T>& entry : table) {
    if (text == entry.text) return entry.value;
  }
  return static_cast<T>(0);
}

constexpr TextEntry<ClientEventInfo::ClientEventReason> kReasons[] = {
    {"reject_steer", ClientEventInfo::ASSOC_REJECT_STEER},
    {"from_client", ClientEventInfo::DISCONNECT_REQUEST_FROM_CLIENT},
    {"failed_to_add", ClientEventInfo::FAILED_TO_ADD_STA},
    {"no_ack", ClientEventInfo::NO_ACK},
    {"disassoc_cli", ClientEventInfo::DISCONNECT_DISASSOC_CLI},
    {"deauth_cli", ClientEventInfo::DISCONNECT_DEAUTH_CLI},
    {"bss_tm_cli", ClientEventInfo::REASON_BSS_TM_REQ_CLI},
    {"other_bss", ClientEventInfo::DISCONNECT_ASSOC_OTHER_BSS},
    {"iapp_notify", ClientEventInfo::DISCONNECT_IAPP_NOTIFY},
    {"low_ack", ClientEventInfo::DISCONNECT_LOW_ACK},
    {"inactivity", ClientEventInfo::DISCONNECT_INACTIVITY},
    {"wpa_auth", ClientEventInfo::DISCONNECT_WPA_AUTH},
    {"insufficient_entropy", ClientEventInfo::DISCONNECT_INSUFFICIENT_ENTROPY},
    {"incorrect_rsn_ie", ClientEventInfo::DISCONNECT_INCORRECT_RSN_IE},
    {"setkey_failure", ClientEventInfo::DISCONNECT_SET_KEY_FAILURE},
    {"eapol_m1_timeout", ClientEventInfo::DISCONNECT_EAPOL_M1_TIMEOUT},
    {"eapol_m3_timeout", ClientEventInfo::DISCONNECT_EAPOL_M3_TIMEOUT},
    {"gtk_m1_timeout", ClientEventInfo::DISCONNECT_GTK_M1_TIMEOUT},
    {"psk_mismatch", ClientEventInfo::DISCONNECT_PSK_MISMATCH},
};

constexpr TextEntry<ClientEventInfo::SteeringReason> kSteeringReasons[] = {
    {"steered", ClientEventInfo::STEER},
    {"target-interface", ClientEventInfo::NOSTEER_TARGET_INTERFACE},
    {"reassoc", ClientEventInfo::NOSTEER_REASSOC},
    {"new-station", ClientEventInfo::NOSTEER_NEW_STATION},
    {"deferred", ClientEventInfo::NOSTEER_DEFERRED},
    {"non-candidate", ClientEventInfo::NOSTEER_NON_CANDIDATE},
    {"weak-signal", ClientEventInfo::NOSTEER_WEAK_SIGNAL},
    {"recently-steered", ClientEventInfo::NOSTEER_RECENTLY_STEERED},
};

constexpr TextEntry<ClientCapabilities::HtVhtCapability> kModes[] = {
    {"legacy", ClientCapabilities::LEGACY},
    {"ht", ClientCapabilities::HT},
    {"vht", ClientCapabilities::VHT},
};

constexpr TextEntry<WifiInterface> kInterfaces[] = {
    {"wlan-2400mhz", harrowgate::proto::WLAN_2400MHZ},
    {"wlan-5000mhz", harrowgate::proto::WLAN_5000MHZ},
    {"guest-2400mhz", harrowgate::proto::GUEST_2400MHZ},
    {"guest-5000mhz", harrowgate::proto::GUEST_5000MHZ},
};

// The event kinds that are connection events, and their event types.
bool ConnectionEventType(HostapdEventType type,
                         ClientEventInfo::ClientEventType* event_type) {
  switch (type) {
    case HostapdEventType::kStationAuthResponse:
      *event_type = ClientEventInfo::AUTHENTICATE;
      return true;
    case HostapdEventType::kStationAssoc:
    case HostapdEventType::kStationAssocResp:
      *event_type = ClientEventInfo::ASSOCIATE;
      return true;
    case HostapdEventType::kStationConnect:
      *event_type = ClientEventInfo::CONNECT;
      return true;
    case HostapdEventType::kStationDisconnect:
      *event_type = ClientEventInfo::DISCONNECT;
      return true;
    default:
      return false;
  }
}

const char* EventName(HostapdEventType type) {
  static constexpr const char* kNames[] = {
      "kHostapdStarted",    "kStationConnected",    "kStationDisconnected",
      "kStationSteering",   "kStationNoSteering",   "kStationTaxonomy",
      "kStationAuth",       "kStationAuthResponse", "kStationAssoc",
      "kStationAssocResp",  "kStationConnect",      "kStationDisconnect",
      "kStationMonitorInfo"};
  const size_t index = static_cast<size_t>(type);
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index]
                                                    : "k--UnknownEvent";
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseNameValue(
    const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    LOG_LIMITED(INFO) << "Invalid name:value pair: " << base::Quoted(text);
    return std::nullopt;
  }
  return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

ClientEventInfo::ClientEventReason EventReasonFromText(
    const std::string& text) {
  return Lookup(kReasons, text);
}

ClientEventInfo::SteeringReason SteeringReasonFromText(
    const std::string& text) {
  return Lookup(kSteeringReasons, text);
}

WifiInterface WifiInterfaceFromName(const std::string& name) {
  return Lookup(kInterfaces, name);
}

EventUploader::EventUploader(Recorder recorder,
                             const std::string& salt_directory)
    : Service(kName),
      recorder_(std::move(recorder)),
      station_map_(
          salt_directory.empty()
              ? base::RootedPath(StationMap::kMonitorDirectory).string()
              : salt_directory) {
  // The map also re-reads the salt whenever its file changes, so that the
  // identifiers follow the mesh root's salt after a join.
  if (!station_map_.LoadEncryptionSalt()) {
    LOG(WARNING) << "Unable to load encryption salt";
  }
}

EventUploader::~EventUploader() = default;

void EventUploader::Init(base::TimeDelta upload_period,
                         HostapdInterface* hostapd) {
  upload_period_ = upload_period;
  hostapd->RegisterEventCallback(
      [this](const std::string& interface_name, HostapdEventType type,
             const std::string& mac, const std::vector<std::string>& args) {
        EventCallback(interface_name, type, mac, args);
      });
}

void EventUploader::OnStart() {
  LOG(INFO) << " Connection event upload enabled ";
}

void EventUploader::OnStop() {
  LOG(INFO) << " Connection event upload disabled ";
}

void EventUploader::OnFlagChanged(const std::string& name,
                                  const std::string& value) {
  bool* target = nullptr;
  const char* label = nullptr;
  if (name == "connectionEventsUpload") {
    target = &connection_event_upload_;
    label = "connection_event_upload";
  } else if (name == "connectionEventsProbeReqUpload") {
    target = &probe_req_event_upload_;
    label = "probe_req_event_upload";
  } else {
    return;
  }
  int32_t number = 0;
  if (!ParseFlagInteger(value, &number)) {
    LOG_LIMITED(WARNING) << "Ignoring " << name << " value "
                         << base::Quoted(value);
    return;
  }
  *target = number != 0;
  LOG(INFO) << "Set " << label << " to " << (*target ? 1 : 0);
}

void EventUploader::EventCallback(const std::string& interface_name,
                                  HostapdEventType type, const std::string& mac,
                                  const std::vector<std::string>& arguments) {
  if (!running()) return;
  VLOG(1) << "EventCallback: " << interface_name
          << " event: " << EventName(type) << " mac: " << mac;
  ClientEventInfo::ClientEventType event_type;
  if (ConnectionEventType(type, &event_type)) {
    if (!connection_event_upload_) return;
    AddClientEventInfo(GetEvent(interface_name), event_type, mac, arguments);
  } else if (type == HostapdEventType::kStationMonitorInfo) {
    if (!probe_req_event_upload_) return;
    AddProbeRequest(GetEvent(interface_name), mac, arguments);
  } else {
    return;
  }
  if (!upload_timer_.IsRunning()) {
    upload_timer_.Start(upload_period_,
                        base::BindWeak(weak_factory_.GetWeakPtr(),
                                       &EventUploader::UploadEvents));
  }
}

EventUploader::Pending* EventUploader::GetEvent(
    const std::string& interface_name) {
  Pending& pending = events_[interface_name];
  if (!pending.event) {
    pending.event = std::make_unique<Event>();
    pending.event->set_interface(WifiInterfaceFromName(interface_name));
  }
  return &pending;
}

bool EventUploader::HasRoom(Pending* pending) const {
  const Event& event = *pending->event;
  if (static_cast<size_t>(event.client_event_info_size() +
                          event.client_probe_request_info_size()) <
      kMaxEntriesPerEvent) {
    return true;
  }
  ++pending->dropped;
  return false;
}

void EventUploader::AddClientEventInfo(
    Pending* pending, ClientEventInfo::ClientEventType type,
    const std::string& mac, const std::vector<std::string>& arguments) {
  if (!HasRoom(pending)) return;
  ClientEventInfo* entry = pending->event->add_client_event_info();
  entry->set_event_type(type);
  entry->set_event_time_in_milliseconds(
      static_cast<uint64_t>(base::MessageLoop::current()
                                ->clock()
                                ->Now()
                                .ToMillisecondsSinceUnixEpoch()));
  SetEventField(entry, "client_mac", mac);
  for (const std::string& word : arguments) {
    auto pair = ParseNameValue(word);
    if (pair) SetEventField(entry, pair->first, pair->second);
  }
}

void EventUploader::SetEventField(ClientEventInfo* entry,
                                  const std::string& name,
                                  const std::string& value) {
  if (name == "client_mac") {
    std::string id;
    if (StationId(value, &id)) entry->set_client_shmac(id);
    return;
  }
  if (name == "event_reason") {
    entry->set_event_reason(EventReasonFromText(value));
    return;
  }
  if (name == "steering_reason") {
    entry->set_steering_reason(SteeringReasonFromText(value));
    return;
  }
  if (name == "timestamp" || name == "probe_delta_ms" ||
      name == "steer_delta_ms" || name == "tx_rate_kbps") {
    int64_t number = 0;
    if (!ParseFlagInteger64(value, &number)) return;
    if (name == "timestamp") {
      entry->set_event_time_in_milliseconds(static_cast<uint64_t>(number));
    } else if (name == "probe_delta_ms") {
      entry->set_probe_delta_in_milliseconds(static_cast<uint64_t>(number));
    } else if (name == "steer_delta_ms") {
      entry->set_steer_delta_in_milliseconds(static_cast<uint64_t>(number));
    } else {
      entry->mutable_data_rate()->set_bitrate_kbps(number);
    }
    return;
  }
  int32_t number = 0;
  if (name == "success") {
    if (ParseFlagInteger(value, &number)) {
      entry->set_is_event_success(number != 0);
    }
  } else if (name == "frame_status") {
    if (ParseFlagInteger(value, &number)) {
      entry->set_frame_status_code(static_cast<uint32_t>(number));
    }
  } else if (name == "frame_rssi") {
    if (ParseFlagInteger(value, &number)) {
      entry->set_event_frame_rssi_in_dbm(number);
    }
  } else if (name == "avg_rssi") {
    if (ParseFlagInteger(value, &number))
      entry->set_average_rssi_in_dbm(number);
  } else if (name == "last_rx_rssi") {
    if (ParseFlagInteger(value, &number)) entry->set_rssi_in_dbm(number);
  } else if (name == "tx_rate_mcs" || name == "tx_rate_vht_mcs") {
    if (ParseFlagInteger(value, &number)) {
      entry->mutable_data_rate()->set_mcs_index(number);
    }
  } else if (name == "tx_rate_bw") {
    if (ParseFlagInteger(value, &number)) {
      entry->mutable_data_rate()->set_bandwidth_mhz(number);
    }
  } else if (name == "tx_rate_sgi") {
    // A short guard interval reported as 0 means the long one.
    if (ParseFlagInteger(value, &number)) {
      entry->mutable_data_rate()->set_is_long_guard_interval(number == 0);
    }
  } else if (name == "tx_rate_vht_nss") {
    if (ParseFlagInteger(value, &number)) {
      entry->mutable_data_rate()->set_number_of_spatial_streams(number);
    }
  }
}

void EventUploader::AddProbeRequest(Pending* pending, const std::string& mac,
                                    const std::vector<std::string>& arguments) {
  std::string id;
  if (!StationId(mac, &id)) return;
  if (!HasRoom(pending)) return;
  ClientProbeRequestInfo* probe =
      pending->event->add_client_probe_request_info();
  probe->set_client_shmac(id);
  ClientCapabilities* capability = probe->mutable_client_capability();
  for (const std::string& word : arguments) {
    auto pair = ParseNameValue(word);
    if (!pair) continue;
    int32_t number = 0;
    if (pair->first == "frame_rssi") {
      if (ParseFlagInteger(pair->second, &number)) {
        probe->set_probe_request_rssi_in_dbm(number);
      }
    } else if (pair->first == "nss") {
      if (ParseFlagInteger(pair->second, &number)) {
        capability->set_number_of_spatial_streams(
            static_cast<uint32_t>(number));
      }
    } else if (pair->first == "mode") {
      capability->set_ht_vht_capability(Lookup(kModes, pair->second));
    }
  }
}

bool EventUploader::StationId(const std::string& mac, std::string* station_id) {
  MacAddress address;
  if (!MacAddress::ParseFromString(mac, &address)) return false;
  return station_map_.GetStationId(address, station_id);
}

const Event* EventUploader::pending(const std::string& interface_name) const {
  auto it = events_.find(interface_name);
  return it == events_.end() ? nullptr : it->second.event.get();
}

void EventUploader::UploadEvents() {
  for (auto& [interface_name, pending] : events_) {
    if (!pending.event) continue;
    if (pending.dropped) {
      LOG(WARNING) << "Dropped " << pending.dropped << " events of "
                   << interface_name << " over the limit of "
                   << kMaxEntriesPerEvent << " per upload";
    }
    const std::string type_url =
        UploadTypeUrl(pending.event->GetDescriptor()->full_name());
    std::string bytes;
    if (!pending.event->SerializeToString(&bytes)) {
      LOG(WARNING) << "Error serializing proto: " << type_url;
    } else {
      recorder_(type_url, bytes);
    }
    VLOG(1) << "Upload Event:'<begin>'\n"
            << pending.event->DebugString() << "'<end>'\n";
    pending.event.reset();
    pending.dropped = 0;
  }
}

}  // namespace ap
}  // namespace quorvane
