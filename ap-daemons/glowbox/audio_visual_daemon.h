// glowbox: the daemon of the device's light, its sounds, the proximity
// gesture and the touch button. It turns the configuration, the WAN state
// and the mesh group state into the lighting manager's inputs, plays the
// network-creation sound when set-up completes, sets the light's
// brightness (fixed or following the ambient light), calibrates the
// proximity sensor, and prioritizes the default device on a hand wave.

#ifndef AP_DAEMONS_GLOWBOX_AUDIO_VISUAL_DAEMON_H_
#define AP_DAEMONS_GLOWBOX_AUDIO_VISUAL_DAEMON_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ap-daemons/glowbox/audio_output.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/daemons/dbus_daemon.h"

namespace quorvane {
namespace ap {

class ConfigurationMonitor;
class GestureMonitor;
class GroupMonitorProxy;
class InputManager;
class KestroClient;
class LightingClient;
class LightingManager;

constexpr char kAudioVisualServiceName[] = "org.salvetto.ap.AudioVisual";
constexpr char kAudioVisualObjectManagerPath[] = "/org/salvetto/ap/AudioVisual";
constexpr char kNetworkCreationAudioFilename[] =
    "/usr/share/sounds/ap/network_creation.raw";
constexpr char kVpdCachePath[] = "/var/cache/vpd/full-v2.txt";
constexpr char kProximitySysfsPath[] = "/sys/bus/iio/devices/iio:device0";

// The light's brightness (0-255) for |light_intensity| percent. Values
// outside 0..100 are clamped first, so that a stored 150 or a negative
// value cannot wrap into a wrong brightness.
uint8_t BrightnessForIntensity(int32_t light_intensity);

// |now| plus |seconds|, held within the 32-bit range of the stored time.
int32_t SaturatedExpiration(int64_t now, int32_t seconds);

class AudioVisualDaemon : public stavro::DBusServiceDaemon {
 public:
  AudioVisualDaemon();
  AudioVisualDaemon(const AudioVisualDaemon&) = delete;
  AudioVisualDaemon& operator=(const AudioVisualDaemon&) = delete;
  ~AudioVisualDaemon() override;

 protected:
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  void OnConfigurationChanged(const DeviceConfiguration& configuration);
  void PlayNetworkCreationSound();
  void ConfigureAmbientLightSampling();
  void ApplyBrightness();
  void OnConnectionStateChanged(const std::string& state);
  void OnGroupMonitorPropertyChanged(const std::string& name);
  void OnGroupMonitorOwnerChanged(const std::string& old_owner,
                                  const std::string& new_owner);
  void StartGestureMonitor();
  void OnWaveDetected();

  std::unique_ptr<ConfigurationMonitor> configuration_monitor_;
  std::unique_ptr<KestroClient> kestro_client_;
  std::unique_ptr<GroupMonitorProxy> group_monitor_;
  bool group_failure_ = false;
  base::RepeatingTimer ambient_light_timer_;
  AudioOutput audio_;
  std::string system_setup_audio_;
  bool wan_online_ = false;
  std::optional<DeviceConfiguration> last_configuration_;
  bool setup_completed_ = false;
  std::string proximity_device_path_;
  std::unique_ptr<GestureMonitor> gesture_monitor_;
  metrics::MetricsLibrary metrics_;
  std::unique_ptr<LightingClient> lighting_client_;
  std::unique_ptr<LightingManager> lighting_manager_;
  std::unique_ptr<InputManager> input_manager_;
  base::WeakPtrFactory<AudioVisualDaemon> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_GLOWBOX_AUDIO_VISUAL_DAEMON_H_
