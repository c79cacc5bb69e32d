// The smart-light module of nearhand: the Hue bridges on the LAN, their
// pairing data (kept in a file) and their lights, published as the cloud
// state key _localActionConfiguration._hueBridgeConfiguration, and the
// commands of the traits _localActionConfiguration (bridges) and
// _hueLocalAction (lights, recipes, scenes).

#ifndef ACTIONS_LOCAL_ACTIONS_HUE_HUE_MODULE_H_
#define ACTIONS_LOCAL_ACTIONS_HUE_HUE_MODULE_H_

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "actions/local-actions/discovery.h"
#include "actions/local-actions/hue/hue_bridge.h"
#include "actions/local-actions/hue/hue_configuration.pb.h"
#include "actions/local-actions/module.h"
#include "platform/base/file_util.h"

namespace quorvane {
namespace actions {

class ConnectedDeviceInfo;
class HttpClient;
class Metrics;

// The bridges the module keeps. A home has one or two; every bridge id the
// LAN's station list holds could otherwise become one.
constexpr size_t kMaxHueBridges = 8;

constexpr char kHueConfigurationPath[] = "/var/lib/local_action/hue.conf";
constexpr char kHueBridgeConfigurationState[] =
    "_localActionConfiguration._hueBridgeConfiguration";

class HueModule : public Module {
 public:
  // The collaborators must outlive the module. |configuration_path| is read
  // now and rewritten whole after every change of a bridge.
  HueModule(HttpClient* http_client, ConnectedDeviceInfo* connected_devices,
            Metrics* metrics, NupnpClient* nupnp_client,
            SsdpClient* ssdp_client, const base::FilePath& configuration_path);
  ~HueModule() override;

  // Module:
  void ExecuteCommand(const std::string& command,
                      const nlohmann::json& parameters,
                      ActionCallback callback) override;
  nlohmann::json GetState() const override;
  void NotifyStateChanged() override;
  std::vector<std::string> GetCommands() const override;

 private:
  using Handler = void (HueModule::*)(const nlohmann::json& parameters,
                                      const ActionCallback& callback);
  struct Command {
    Handler handler;
    int sample;
  };

  // Bridge commands.
  void HandleConfigureHueBridge(const nlohmann::json& parameters,
                                const ActionCallback& callback);
  void HandleAddHueBridge(const nlohmann::json& parameters,
                          const ActionCallback& callback);
  void HandlePairHueBridge(const nlohmann::json& parameters,
                           const ActionCallback& callback);
  void HandleUnpairHueBridge(const nlohmann::json& parameters,
                             const ActionCallback& callback);
  void HandleEnableHueBridge(const nlohmann::json& parameters,
                             const ActionCallback& callback);
  void HandleDisableHueBridge(const nlohmann::json& parameters,
                              const ActionCallback& callback);
  void HandleListPairableHueBridges(const nlohmann::json& parameters,
                                    const ActionCallback& callback);
  void SetBridgeEnabled(const nlohmann::json& parameters, bool enabled,
                        const ActionCallback& callback);
  // Sets the flag and saves; on a failed write the flag goes back and
  // |callback| fails.
  bool SetEnabledAndPersist(HueBridge* bridge, bool enabled,
                            const ActionCallback& callback);
  void OnPairingResult(HueBridge* bridge, bool was_enabled,
                       const ActionCallback& callback, bool success,
                       const ActionError& error);

  // Light commands.
  void HandleSetLight(const nlohmann::json& parameters,
                      const ActionCallback& callback);
  void HandleGetLights(const nlohmann::json& parameters,
                       const ActionCallback& callback);
  void HandleSetRecipe(const nlohmann::json& parameters,
                       const ActionCallback& callback);
  void HandleSetLightAttribute(const nlohmann::json& parameters,
                               const ActionCallback& callback);
  void HandleGetScenes(const nlohmann::json& parameters,
                       const ActionCallback& callback);
  void HandleRecallScene(const nlohmann::json& parameters,
                         const ActionCallback& callback);
  // The bridge of |bridge_id| in the map, for the light commands; null with
  // |callback| answered.
  HueBridge* FindBridge(const std::string& bridge_id,
                        const ActionCallback& callback);
  // The same for the bridge commands, which create a bridge the
  // connected-device table knows.
  HueBridge* FindOrCreateBridge(const std::string& bridge_id,
                                const ActionCallback& callback);
  HueBridge::CompletionCallback OnPairing(HueBridge* bridge,
                                          const ActionCallback& callback);
  void ReportLightControlTarget(const std::string& entity_type);
  void ReportLightControlColor(int32_t hue, int32_t saturation);
  void ReportLightControlRecipe(const std::string& recipe);

  void LoadConfiguration();
  void CreateBridgesFromConfiguration();
  // The bridge of |bridge_id|, created (saved and published) when the
  // connected-device table knows its address; null otherwise, and null
  // with |failure| set when the new bridge could not be saved or there is
  // no room for it.
  HueBridge* GetOrCreateBridge(const std::string& bridge_id,
                               std::string* failure = nullptr);
  // Room for one more bridge: at the limit, a bridge that holds nothing
  // (neither paired nor enabled, no pairing on its way) gives way. False
  // when every bridge holds something.
  bool MakeRoomForBridge();
  std::unique_ptr<HueBridge> MakeBridge(const std::string& bridge_id,
                                        const std::string& username,
                                        bool enabled);
  void OnBridgeDetected(const std::string& bridge_id,
                        const std::string& ip_address);
  void DiscoverBridges();
  void OnNupnpDiscovered(bool success, const ActionError& error,
                         const NupnpClient::BridgeList& bridges);
  bool OnSsdpDevice(const SsdpDevice& device);
  // Saves the bridges and publishes them; false, publishing nothing, when
  // the file could not be written.
  bool PersistAndPublish();
  void UpdateConfiguration();
  bool SaveConfiguration();
  void OnBridgeStateChanged();

  HttpClient* http_client_;
  ConnectedDeviceInfo* connected_devices_;
  Metrics* metrics_;
  NupnpClient* nupnp_client_;
  SsdpClient* ssdp_client_;
  const base::FilePath configuration_path_;
  HueConfiguration configuration_;
  std::map<std::string, Command> commands_;
  std::map<std::string, std::unique_ptr<HueBridge>> bridges_;
  int discovery_retries_left_ = 2;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_HUE_HUE_MODULE_H_
