#include "ap-daemons/glowbox/audio_visual_daemon.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/common/group_monitor_proxy.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/upstart_client.h"
#include "ap-daemons/common/vix_metrics.h"
#include "ap-daemons/glowbox/gesture_monitor.h"
#include "ap-daemons/glowbox/iio_event_stream.h"
#include "ap-daemons/glowbox/input_manager.h"
#include "ap-daemons/glowbox/lighting_client.h"
#include "ap-daemons/glowbox/lighting_manager.h"
#include "ap/common/developer_mode.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/light/light.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kWanOnlineEvent[] = "ap-wan-online";
constexpr char kOnlineState[] = "online";
// Until the first configuration: the schema's default intensity, taken as a
// brightness as it stands.
constexpr uint8_t kInitialBrightness = 30;
constexpr base::TimeDelta kAmbientLightPeriod = base::TimeDelta::Seconds(2);
constexpr base::TimeDelta kGestureRetryDelay = base::TimeDelta::Seconds(3);
constexpr unsigned kSetupAudioChannels = 2;

// VPD key -> calibration file of the proximity sensor, in writing order.
constexpr struct {
  const char* vpd_key;
  const char* sensor_file;
} kCalibrationValues[] = {
    {"ps_calibration", "in_proximity_calibbias"},
    {"plthres", "events/in_proximity_thresh_falling_value"},
    {"phthres", "events/in_proximity_thresh_rising_value"},
};

void CopyCalibrationValue(const stavro::KeyValueStore& vpd,
                          const std::string& key,
                          const base::FilePath& destination) {
  std::string value;
  if (!vpd.GetString("\"" + key + "\"", &value)) {
    LOG(WARNING) << "VPD cache does not contain value for " << key;
    return;
  }
  // The cache writes values in double quotes.
  if (value.size() <= 2) {
    LOG(WARNING) << "VPD cache holds an empty value for " << key;
    return;
  }
  value = value.substr(1, value.size() - 2);
  if (!base::PathExists(destination)) {
    LOG(WARNING) << "Destination path does not exist: " << destination.string();
    return;
  }
  if (!base::WriteFile(destination, value)) {
    LOG(WARNING) << "Incomplete write when writing " << destination.string();
  }
}

// The percentage a configured intensity is applied as: 0 to 100.
int32_t ClampedIntensity(int32_t light_intensity) {
  return std::clamp(light_intensity, 0, 100);
}

}  // namespace

uint8_t BrightnessForIntensity(int32_t light_intensity) {
  return static_cast<uint8_t>(ClampedIntensity(light_intensity) * 255 / 100);
}

int32_t SaturatedExpiration(int64_t now, int32_t seconds) {
  const int64_t sum = now + seconds;
  return static_cast<int32_t>(
      std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

AudioVisualDaemon::AudioVisualDaemon()
    : stavro::DBusServiceDaemon(kAudioVisualServiceName,
                                kAudioVisualObjectManagerPath) {}

AudioVisualDaemon::~AudioVisualDaemon() = default;

void AudioVisualDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  metrics_.Init();
  if (!base::ReadFileToString(base::RootedPath(kNetworkCreationAudioFilename),
                              &system_setup_audio_)) {
    LOG(FATAL) << "Failed to read file: " << kNetworkCreationAudioFilename;
  }
  light_init(IsDeveloperMode());
  light_set_master_brightness(kInitialBrightness);

  lighting_client_ = std::make_unique<LightingClient>();
  lighting_manager_ = std::make_unique<LightingManager>(lighting_client_.get());
  lighting_manager_->RegisterAsync(object_manager_.get(), bus_, sequencer);

  base::WeakPtr<AudioVisualDaemon> weak = weak_factory_.GetWeakPtr();
  configuration_monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
  configuration_monitor_->SetConfigurationChangedCallback(
      [weak](const DeviceConfiguration& configuration) {
        if (weak) weak->OnConfigurationChanged(configuration);
      });

  group_monitor_ = std::make_unique<GroupMonitorProxy>(bus_.get());
  group_monitor_->SetPropertyChangedCallback([weak](const std::string& name) {
    if (weak) weak->OnGroupMonitorPropertyChanged(name);
  });
  group_monitor_->SetNameOwnerChangedCallback(
      [weak](const std::string& old_owner, const std::string& new_owner) {
        if (weak) weak->OnGroupMonitorOwnerChanged(old_owner, new_owner);
      });

  kestro_client_ = std::make_unique<KestroClient>(bus_);
  kestro_client_->RegisterConnectionStateCallback(
      [weak](const std::string& state) {
        if (weak) weak->OnConnectionStateChanged(state);
      });

  proximity_device_path_ = light_get_proximity_device_path();
  if (!proximity_device_path_.empty()) StartGestureMonitor();

  input_manager_ =
      std::make_unique<InputManager>(InputManager::TouchInputEventPath());
}

void AudioVisualDaemon::OnConfigurationChanged(
    const DeviceConfiguration& configuration) {
  org::salvetto::ap::Controller::ConfigurationProxy controller(bus_.get());
  bool setup_completed = false;
  stavro::ErrorPtr error;
  if (!controller.GetSetupCompleted(&setup_completed, &error)) {
    LOG(WARNING) << "Could not read if setup was completed";
    return;
  }
  if (!last_configuration_) {
    lighting_manager_->SetSetupMode(!setup_completed);
  } else if (setup_completed != setup_completed_) {
    if (setup_completed) {
      lighting_manager_->SetupCompleted();
      PlayNetworkCreationSound();
    } else {
      lighting_manager_->SetSetupMode(true);
    }
  }
  setup_completed_ = setup_completed;

  const bool lighting_changed =
      !last_configuration_ ||
      configuration.light_intensity() !=
          last_configuration_->light_intensity() ||
      configuration.enable_automatic_intensity() !=
          last_configuration_->enable_automatic_intensity();
  last_configuration_ = configuration;
  if (!lighting_changed) return;
  // A stored configuration may hold any value (the cloud's lighting command
  // checks none): what is applied, and logged, is the percentage it clamps
  // to.
  LOG(INFO) << "Applying lighting configuration: intensity "
            << ClampedIntensity(configuration.light_intensity())
            << ", automatic intensity "
            << (configuration.enable_automatic_intensity() ? "enabled"
                                                           : "disabled");
  ConfigureAmbientLightSampling();
  ApplyBrightness();
}

void AudioVisualDaemon::PlayNetworkCreationSound() {
  const int connected = audio_.Connect();
  if (connected != 0) {
    LOG(WARNING) << "Failed to connect to the audio server: " << connected;
    return;
  }
  audio_.Play(system_setup_audio_, kSetupAudioChannels);
}

void AudioVisualDaemon::ConfigureAmbientLightSampling() {
  if (last_configuration_->enable_automatic_intensity()) {
    base::WeakPtr<AudioVisualDaemon> weak = weak_factory_.GetWeakPtr();
    ambient_light_timer_.Start(kAmbientLightPeriod, [weak] {
      if (weak) weak->ApplyBrightness();
    });
  } else {
    ambient_light_timer_.Stop();
  }
}

void AudioVisualDaemon::ApplyBrightness() {
  if (last_configuration_->enable_automatic_intensity()) {
    uint8_t ambient = 0;
    if (!light_get_ambient_brightness(&ambient)) return;
    // Never dark: the light still shows its state in a dark room.
    light_set_master_brightness(ambient == 0 ? 1 : ambient);
    return;
  }
  light_set_master_brightness(
      BrightnessForIntensity(last_configuration_->light_intensity()));
}

void AudioVisualDaemon::OnConnectionStateChanged(const std::string& state) {
  const bool online = state == kOnlineState;
  if (online == wan_online_) return;
  wan_online_ = online;
  lighting_manager_->SetNetworkOk(online && !group_failure_);
  if (online) UpstartClient().EmitEvent(kWanOnlineEvent, {}, false);
}

void AudioVisualDaemon::OnGroupMonitorPropertyChanged(
    const std::string& /*name*/) {
  group_failure_ =
      !group_monitor_->is_root() && !group_monitor_->connected_to_root();
  LOG(INFO) << "Group failure is " << (group_failure_ ? 1 : 0);
  lighting_manager_->SetNetworkOk(wan_online_ && !group_failure_);
}

void AudioVisualDaemon::OnGroupMonitorOwnerChanged(
    const std::string& /*old_owner*/, const std::string& new_owner) {
  if (!new_owner.empty()) return;
  LOG(INFO) << "Group failure is cleared";
  group_failure_ = false;
  lighting_manager_->SetNetworkOk(wan_online_);
}

void AudioVisualDaemon::StartGestureMonitor() {
  const base::FilePath vpd_path = base::RootedPath(kVpdCachePath);
  if (!base::PathExists(proximity_device_path_) ||
      !base::PathExists(vpd_path)) {
    LOG(INFO) << "Device or VPD cache information missing, will retry";
    base::WeakPtr<AudioVisualDaemon> weak = weak_factory_.GetWeakPtr();
    base::MessageLoop::current()->PostDelayedTask(
        [weak] {
          if (weak) weak->StartGestureMonitor();
        },
        kGestureRetryDelay);
    return;
  }
  stavro::KeyValueStore vpd;
  if (!vpd.Load(vpd_path.string())) {
    LOG(WARNING) << "Failed to parse VPD cache";
    return;
  }
  const base::FilePath sensor = base::RootedPath(kProximitySysfsPath);
  for (const auto& value : kCalibrationValues) {
    CopyCalibrationValue(vpd, value.vpd_key, sensor / value.sensor_file);
  }
  gesture_monitor_ = std::make_unique<GestureMonitor>(
      std::make_unique<IioEventStream>(proximity_device_path_));
  base::WeakPtr<AudioVisualDaemon> weak = weak_factory_.GetWeakPtr();
  gesture_monitor_->SetWaveCallback([weak] {
    if (weak) weak->OnWaveDetected();
  });
}

void AudioVisualDaemon::OnWaveDetected() {
  LOG(INFO) << "Wave detected";
  const DeviceConfiguration* current =
      configuration_monitor_->GetConfiguration();
  if (current == nullptr) {
    LOG(WARNING) << "Unable to get current device configuration";
    return;
  }
  DeviceConfiguration configuration = *current;
  if (!configuration.has_default_prioritized_device() ||
      configuration.default_prioritized_device().expiration_time() == 0 ||
      configuration.enable_bridge_mode()) {
    SendPrioritizeEvent(&metrics_, kPrioritizeEventGestureFailed);
    return;
  }
  LOG(INFO) << "Prioritizing default device";
  SendPrioritizeEvent(&metrics_, kPrioritizeEventGesture);
  const DeviceConfiguration::PrioritizedDevice& default_device =
      configuration.default_prioritized_device();
  DeviceConfiguration::PrioritizedDevice* prioritized =
      configuration.mutable_prioritized_device();
  prioritized->set_mac_address(default_device.mac_address());
  prioritized->set_expiration_time(SaturatedExpiration(
      base::Time::Now().ToTimeT(), default_device.expiration_time()));
  if (!SetDeviceConfiguration(bus_.get(), configuration)) {
    LOG(WARNING) << "Unable to set device configuration";
    return;
  }
  lighting_manager_->RefreshLightState();
}

}  // namespace ap
}  // namespace quorvane
