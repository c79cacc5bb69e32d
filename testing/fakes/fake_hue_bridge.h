#ifndef TESTING_FAKES_FAKE_HUE_BRIDGE_H_
#define TESTING_FAKES_FAKE_HUE_BRIDGE_H_

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "testing/fakes/fake.h"
#include "testing/fakes/loopback_http_server.h"

namespace aptest {

// A Hue smart-light bridge on the LAN ("hue-bridge"): its JSON REST
// interface over plain HTTP on port 80 of the IPv4 address in the
// environment variable AP_FAKE_HUE_BRIDGE_ADDRESS (default 127.0.0.1; any
// 127.x.y.z is this machine's loopback), written (no line end) to
// kAddressFile under the filesystem root once it listens. Port 80 needs
// root. Every reply closes its connection.
//
// Three lights, keyed "1" (Desk), "2" (Hall) and "10" (Porch), and two
// scenes; no user at start. With the environment variable
// AP_FAKE_HUE_BRIDGE_LIGHTS=N the lights are N others instead, keyed "1" to
// "N" ("Light 1" ...), each the record a real bridge sends (about 450
// bytes of JSON): a large bridge, or a LAN device posing as one.
//   POST /api {"devicetype": D}           method "pair": [{"success":
//       {"username": "fake-user-N"}}], or while the value "link_button" is
//       "released" [{"error": {"type": 101, "description": "link button
//       not pressed"}}]
//   GET /api/USER/lights                  method "lights": the lights
//   GET /api/USER/scenes                  method "scenes": the scenes
//   PUT /api/USER/lights/N/state          method "state", argument N
//   PUT /api/USER/groups/N/action         method "group", argument N: every
//       light (N = 0) or none; a member "scene" recalls that scene
//   PUT /api/USER/lights/N                method "rename", argument N
// A change answers [{"success": {PATH/KEY: VALUE}}, ...] and takes effect.
// An unknown user gets [{"error": {"type": 1, "description": "unauthorized
// user"}}], an unknown light or scene type 3 "resource, PATH, not
// available", a body that is no JSON object type 2 "body contains invalid
// json"; everything else 404.
//
// Records one line per request: "METHOD PATH BODY".
//
// Scripts, by "Method" or "Method:argument":
//   "reply:STATUS:BODY"  that status and body (content type JSON when the
//                        body starts with "{" or "[", HTML otherwise)
//   "delay:MS", "noreply", "drop", "once:..." as for the cloud-http fake
class FakeHueBridge : public Fake {
 public:
  static constexpr char kName[] = "hue-bridge";
  static constexpr char kAddressVariable[] = "AP_FAKE_HUE_BRIDGE_ADDRESS";
  static constexpr char kLightsVariable[] = "AP_FAKE_HUE_BRIDGE_LIGHTS";
  static constexpr char kAddressFile[] = "/var/run/fake-hue-bridge/address";

  explicit FakeHueBridge(FakeHost* host);

  std::string name() const override { return kName; }
  // Listens and writes the address file; the bus is not used.
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleRequest(const LoopbackHttpServer::Request& request,
                     const LoopbackHttpServer::Responder& responder);
  // The normal answer to |method| / |argument| (the path below the user).
  nlohmann::json Handle(const std::string& method, const std::string& argument,
                        const std::string& path,
                        const LoopbackHttpServer::Request& request);
  // Applies the members of |change| to |target|; the success list.
  nlohmann::json Apply(const std::string& path, const nlohmann::json& change,
                       nlohmann::json* target);

  LoopbackHttpServer server_;
  std::set<std::string> users_;
  int users_issued_ = 0;
  nlohmann::json lights_;
  nlohmann::json scenes_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_HUE_BRIDGE_H_
