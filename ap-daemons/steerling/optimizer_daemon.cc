#include "ap-daemons/steerling/optimizer_daemon.h"

#include <utility>

#include "ap-daemons/steerling/client_steer.h"
#include "ap-daemons/steerling/event_uploader.h"
#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/property.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kTallyrumServiceName[] = "org.salvetto.ap.Tallyrum";
constexpr char kTallyrumManagerPath[] = "/org/salvetto/ap/Tallyrum/Manager";
constexpr char kTallyrumManagerInterface[] = "org.salvetto.ap.Tallyrum.Manager";
constexpr char kFlagsServiceName[] = "org.salvetto.ap.Flags";
constexpr char kFlagsPath[] = "/org/salvetto/ap/Flags";
constexpr char kFlagsInterface[] = "org.salvetto.ap.Flags";
constexpr char kFlagsProperty[] = "Flags";

const std::vector<std::string>& SteerInterfaces() {
  static const std::vector<std::string> kInterfaces = {"wlan-2400mhz",
                                                       "wlan-5000mhz"};
  return kInterfaces;
}

}  // namespace

class OptimizerDaemon::FlagsProperties : public dbus::PropertySet {
 public:
  FlagsProperties(dbus::ObjectProxy* proxy, PropertyChangedCallback callback)
      : dbus::PropertySet(proxy, kFlagsInterface, std::move(callback)) {
    RegisterProperty(kFlagsProperty, &flags);
  }
  dbus::Property<std::map<std::string, std::string>> flags;
};

void DispatchFlags(const std::map<std::string, std::string>& flags,
                   const std::vector<Service*>& services) {
  for (const auto& [key, value] : flags) {
    for (Service* service : services) {
      const std::string name = service->name();
      if (key.find(name) == std::string::npos) continue;
      if (key == name) {
        if (value == "enabled") {
          service->Enable();
        } else if (value == "disabled") {
          service->Disable();
        }
      } else {
        service->OnFlagChanged(key, value);
      }
    }
  }
}

OptimizerDaemon::OptimizerDaemon(const OptimizerFlags& flags)
    : stavro::DBusServiceDaemon(kWirelessOptimizerServiceName,
                                kWirelessOptimizerObjectManagerPath),
      flags_(flags) {}

OptimizerDaemon::~OptimizerDaemon() {
  // Services first (they hold the hostapd interface and the proxies), in
  // list order.
  for (auto& service : services_) service.reset();
  services_.clear();
  flags_properties_.reset();
}

int OptimizerDaemon::OnInit() {
  const int result = stavro::DBusServiceDaemon::OnInit();
  if (result != 0) return result;

  netlink_manager_ = kestro::NetlinkManager::GetInstance();
  CHECK(netlink_manager_) << "Unable to create NetlinkManager";
  if (netlink_manager_->Init()) {
    const uint16_t family =
        netlink_manager_->GetFamily(kestro::Nl80211Message::kMessageTypeString,
                                    kestro::Nl80211Message::CreateMessage);
    kestro::Nl80211Message::SetMessageType(family);
    netlink_manager_->Start();
  } else {
    // Without generic netlink no station can be polled; the event upload
    // still works.
    LOG(ERROR) << "Unable to open generic netlink";
  }

  tallyrum_proxy_ = bus_->GetObjectProxy(
      kTallyrumServiceName, dbus::ObjectPath(kTallyrumManagerPath));

  hostapd_.Init(SteerInterfaces());

  auto steer = std::make_unique<ClientSteer>(
      netlink_manager_, SteerInterfaces(), &hostapd_,
      base::TimeDelta::Seconds(flags_.client_steering_interval),
      base::TimeDelta::Seconds(flags_.client_steering_poll_interval),
      ClampLinkQuality(flags_.client_steering_lqm_hysteresis, "LQM hysteresis"),
      flags_.is_root,
      ClampLinkQuality(flags_.client_steering_root_lqm_floor, "Root LQM floor"),
      ClampLinkQuality(flags_.client_steering_child_lqm_floor,
                       "Child LQM floor"));
  if (flags_.enable_client_steering) steer->Enable();
  services_.push_back(std::move(steer));

  auto uploader = std::make_unique<EventUploader>(
      [this](const std::string& type_url, const std::string& bytes) {
        return RecordOfflineData(type_url, bytes);
      });
  uploader->Init(
      base::TimeDelta::Seconds(flags_.connection_event_upload_period),
      &hostapd_);
  EventUploader* raw_uploader = uploader.get();
  services_.push_back(std::move(uploader));
  if (flags_.enable_connection_event_stats) raw_uploader->Enable();

  dbus::ObjectProxy* flags_proxy =
      bus_->GetObjectProxy(kFlagsServiceName, dbus::ObjectPath(kFlagsPath));
  flags_properties_ = std::make_unique<FlagsProperties>(
      flags_proxy, base::BindWeak(weak_factory_.GetWeakPtr(),
                                  &OptimizerDaemon::OnFlagsChanged));
  flags_properties_->ConnectSignals();
  flags_properties_->GetAll();
  // A flags daemon that starts after this one is read as soon as it owns
  // its name.
  base::WeakPtr<OptimizerDaemon> weak = weak_factory_.GetWeakPtr();
  flags_proxy->SetNameOwnerChangedCallback(
      [weak](const std::string&, const std::string& new_owner) {
        if (weak && !new_owner.empty()) weak->flags_properties_->GetAll();
      });
  return 0;
}

void OptimizerDaemon::OnFlagsChanged(const std::string& property_name) {
  if (property_name != kFlagsProperty) return;
  const std::map<std::string, std::string> flags =
      flags_properties_->flags.value();
  std::vector<Service*> services;
  for (const auto& service : services_) services.push_back(service.get());
  DispatchFlags(flags, services);
}

bool OptimizerDaemon::RecordOfflineData(const std::string& type_url,
                                        const std::string& bytes) {
  dbus::MethodCall call(*tallyrum_proxy_, kTallyrumManagerInterface,
                        "RecordOfflineData");
  dbus::MessageWriter writer(&call);
  writer.AppendString(type_url);
  writer.AppendArrayOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size());
  stavro::ErrorPtr error;
  if (!stavro::dbus_utils::CallMethodAndBlockWithTimeout(
          dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, tallyrum_proxy_, &call,
          &error)) {
    LOG(WARNING) << "Error recording offline data: " << type_url << ": "
                 << (error ? error->GetMessage() : "no uploader");
    return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
