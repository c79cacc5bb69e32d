// The client of one Hue smart-light bridge on the LAN: pairs with it to get
// a user name, polls its lights every 10 s and keeps their last state, and
// sends light, group, name and scene changes over the bridge's JSON REST
// interface (plain HTTP, default port, the bridge's address looked up by
// its id at each request).

#ifndef ACTIONS_LOCAL_ACTIONS_HUE_HUE_BRIDGE_H_
#define ACTIONS_LOCAL_ACTIONS_HUE_HUE_BRIDGE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "actions/common/action.h"
#include "platform/base/callback.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace actions {

class ConnectedDeviceInfo;
class HttpClient;

// One light as the bridge last reported it.
struct HueLight {
  int32_t id = 0;
  std::string unique_id;
  std::string name;
  std::string type;
  std::string model_id;
  std::string sw_version;
  bool on = false;
  int32_t brightness = 0;
  int32_t hue = 0;
  int32_t saturation = 0;
  bool reachable = false;
  double x = 0;
  double y = 0;
  int32_t color_temperature = 0;
  std::string color_mode;

  bool operator==(const HueLight& other) const;
  bool operator!=(const HueLight& other) const { return !(*this == other); }
};

// A fixed light setting.
struct HueRecipe {
  int32_t color_temperature;
  double x;
  double y;
  int32_t brightness;
};

// The four recipes, by name.
const std::map<std::string, HueRecipe>& HueRecipes();

// What one bridge can make this daemon hold. A Hue bridge keeps at most 63
// lights and 200 scenes, named in 32 characters; what a device on the LAN
// answers beyond that is left out, and its longer texts are cut.
constexpr size_t kMaxLightsPerBridge = 64;
constexpr size_t kMaxScenesPerBridge = 256;
constexpr size_t kMaxBridgeTextLength = 128;

constexpr char kEntityTypeLight[] = "light";
constexpr char kEntityTypeGroup[] = "group";

class HueBridge {
 public:
  using CompletionCallback =
      std::function<void(bool success, const ActionError& error)>;
  using LightsCallback =
      std::function<void(bool success, const ActionError& error,
                         const std::vector<HueLight>& lights)>;
  using Scenes = std::vector<std::pair<std::string, std::string>>;
  using ScenesCallback = std::function<void(
      bool success, const ActionError& error, const Scenes& scenes)>;

  // |http_client| and |connected_devices| must outlive the bridge.
  // |state_changed| runs when the lights or the reachability changed. A
  // paired bridge polls at once.
  HueBridge(HttpClient* http_client, ConnectedDeviceInfo* connected_devices,
            base::RepeatingClosure state_changed, const std::string& bridge_id,
            const std::string& username, bool quillpane_control_enabled);
  HueBridge(const HueBridge&) = delete;
  HueBridge& operator=(const HueBridge&) = delete;
  virtual ~HueBridge();

  void Pair(CompletionCallback callback);
  // A pairing request is on its way.
  bool pairing() const { return pairing_; }
  bool IsPaired() const { return !username_.empty(); }
  // Unpaired, the bridge is no longer polled: its lights go with the user
  // name, and so does the memory they held. Returns them, for an owner that
  // has to undo the unpairing (RestorePairing).
  std::vector<HueLight> ClearUsername();
  void RestorePairing(const std::string& username,
                      std::vector<HueLight> lights);
  void set_username(const std::string& username) { username_ = username; }

  void GetLights(LightsCallback callback);
  void PollLightsTask();

  // |entity_type| is "light" or "group".
  void SetLightState(const std::string& entity_type, int32_t entity_id,
                     const nlohmann::json& state, CompletionCallback callback);
  void SetRecipe(const std::string& entity_type, int32_t entity_id,
                 const std::string& recipe, CompletionCallback callback);
  void SetLightName(int32_t light_id, const std::string& name,
                    CompletionCallback callback);
  void GetScenes(ScenesCallback callback);
  void RecallScene(const std::string& scene_id, CompletionCallback callback);

  const std::string& bridge_id() const { return bridge_id_; }
  const std::string& username() const { return username_; }
  bool quillpane_control_enabled() const { return quillpane_control_enabled_; }
  void set_quillpane_control_enabled(bool enabled) {
    quillpane_control_enabled_ = enabled;
  }
  const std::vector<HueLight>& lights() const { return lights_; }
  bool polled() const { return polled_; }
  bool reachable() const { return reachable_; }

 private:
  // "http://ADDRESS/api" followed by |path|, or empty with |error| set.
  std::string BuildUrl(const std::string& path, bool needs_user,
                       ActionError* error) const;
  void PutChange(const std::string& url, const nlohmann::json& body,
                 CompletionCallback callback);
  void OnPairResponse(CompletionCallback callback,
                      const nlohmann::json& response);
  // |user| is the user name the request was sent with.
  void OnLightsResponse(const std::string& user, LightsCallback callback,
                        const nlohmann::json& response);
  void OnChangeResponse(CompletionCallback callback,
                        const nlohmann::json& response);
  void OnScenesResponse(ScenesCallback callback,
                        const nlohmann::json& response);
  // An answer to a request of another user name (sent before an unpairing
  // or a new pairing) goes to |callback| only.
  void UpdateLights(const std::string& user, bool success,
                    std::vector<HueLight> lights, const ActionError& error,
                    LightsCallback callback);

  std::string bridge_id_;
  std::string username_;
  bool quillpane_control_enabled_;
  HttpClient* http_client_;
  ConnectedDeviceInfo* connected_devices_;
  base::RepeatingClosure state_changed_;
  std::vector<HueLight> lights_;
  base::RepeatingTimer poll_timer_;
  bool polled_ = false;
  bool reachable_ = false;
  bool pairing_ = false;
  base::WeakPtrFactory<HueBridge> weak_factory_{this};
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_HUE_HUE_BRIDGE_H_
