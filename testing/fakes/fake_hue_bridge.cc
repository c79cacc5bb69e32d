#include "testing/fakes/fake_hue_bridge.h"

#include <stdlib.h>

#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace aptest {

namespace {

using nlohmann::json;

json Light(const std::string& name, const std::string& unique_id, bool on,
           int brightness) {
  return {{"name", name},
          {"type", "Extended color light"},
          {"modelid", "LCT015"},
          {"uniqueid", unique_id},
          {"swversion", "1.50.2"},
          {"state",
           {{"on", on},
            {"bri", brightness},
            {"hue", 8417},
            {"sat", 140},
            {"xy", {0.4573, 0.41}},
            {"ct", 366},
            {"colormode", "ct"},
            {"reachable", true}}}};
}

// A light as a current bridge describes it, with the members nearhand does
// not read.
json FullLight(int number) {
  json light =
      Light("Light " + std::to_string(number),
            "00:17:88:01:04:" + std::to_string(100000 + number) + "-0b",
            number % 2 == 0, number % 254 + 1);
  light["manufacturername"] = "Signify Netherlands B.V.";
  light["productname"] = "Hue color lamp";
  light["swconfigid"] = "772B0E5E";
  light["swupdate"] = {{"state", "noupdates"},
                       {"lastinstall", "2021-10-25T14:51:37"}};
  light["state"]["alert"] = "select";
  light["state"]["effect"] = "none";
  return light;
}

json Error(int type, const std::string& address,
           const std::string& description) {
  return json::array({{{"error",
                        {{"type", type},
                         {"address", address},
                         {"description", description}}}}});
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

FakeHueBridge::FakeHueBridge(FakeHost* host)
    : Fake(host),
      server_([this](const LoopbackHttpServer::Request& request,
                     const LoopbackHttpServer::Responder& responder) {
        HandleRequest(request, responder);
      }),
      lights_({{"1", Light("Desk", "00:17:88:01:00:aa:bb:01-0b", true, 254)},
               {"2", Light("Hall", "00:17:88:01:00:aa:bb:02-0b", false, 127)},
               {"10", Light("Porch", "00:17:88:01:00:aa:bb:10-0b", false, 1)}}),
      scenes_({{"4e1c-relax", {{"name", "Relax"}, {"lights", {"1", "2"}}}},
               {"9a2b-read", {{"name", "Read"}, {"lights", {"1"}}}}}) {
  const char* count = getenv(kLightsVariable);
  if (count && *count) {
    lights_ = json::object();
    for (int i = 1, n = atoi(count); i <= n; ++i) {
      lights_[std::to_string(i)] = FullLight(i);
    }
  }
}

bool FakeHueBridge::Start(dbus::Bus* /*bus*/) {
  const char* address = getenv(kAddressVariable);
  if (!server_.StartOn(address && *address ? address : "127.0.0.1", 80)) {
    return false;
  }
  const base::FilePath address_file = base::RootedPath(kAddressFile);
  const std::string url = server_.url();
  const std::string host = url.substr(7, url.rfind(':') - 7);
  if (!base::CreateDirectory(address_file.parent_path()) ||
      !base::WriteFileAtomicallyUnflushed(address_file, host)) {
    LOG(ERROR) << "hue-bridge: cannot write " << address_file;
    return false;
  }
  LOG(INFO) << "hue-bridge serving " << url;
  return true;
}

void FakeHueBridge::HandleRequest(
    const LoopbackHttpServer::Request& request,
    const LoopbackHttpServer::Responder& responder) {
  Record(request.method + " " + request.path + " " + request.body);
  std::vector<std::string> parts = Split(request.path);
  std::string method;
  std::string argument;
  std::string user_path;  // below /api/USER
  if (parts.empty() || parts[0] != "api") {
  } else if (parts.size() == 1 && request.method == "POST") {
    method = "pair";
  } else if (parts.size() >= 3) {
    for (size_t i = 2; i < parts.size(); ++i) user_path += "/" + parts[i];
    const std::string& what = parts[2];
    if (request.method == "GET" && parts.size() == 3 &&
        (what == "lights" || what == "scenes")) {
      method = what;
    } else if (request.method == "PUT" && parts.size() == 5 &&
               what == "lights" && parts[4] == "state") {
      method = "state";
      argument = parts[3];
    } else if (request.method == "PUT" && parts.size() == 5 &&
               what == "groups" && parts[4] == "action") {
      method = "group";
      argument = parts[3];
    } else if (request.method == "PUT" && parts.size() == 4 &&
               what == "lights") {
      method = "rename";
      argument = parts[3];
    }
  }
  if (method.empty()) {
    responder.Reply(404, "text/html", "");
    return;
  }
  LoopbackHttpServer::AnswerScripted(
      host()->TakeScript(name(), method, argument), responder,
      [this, method, argument, user_path,
       request](const LoopbackHttpServer::Responder& responder) {
        responder.Reply(200, "application/json",
                        Handle(method, argument, user_path, request).dump());
      });
}

json FakeHueBridge::Handle(const std::string& method,
                           const std::string& argument, const std::string& path,
                           const LoopbackHttpServer::Request& request) {
  if (method == "pair") {
    if (GetValue("link_button", "pressed") == "released") {
      return Error(101, "", "link button not pressed");
    }
    const std::string user = "fake-user-" + std::to_string(++users_issued_);
    users_.insert(user);
    return json::array({{{"success", {{"username", user}}}}});
  }
  const std::string user = Split(request.path)[1];
  if (!users_.count(user)) return Error(1, path, "unauthorized user");
  if (method == "lights") return lights_;
  if (method == "scenes") return scenes_;

  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return Error(2, path, "body contains invalid json");
  if (method == "rename" || method == "state") {
    if (!lights_.contains(argument)) {
      return Error(3, path, "resource, " + path + ", not available");
    }
    json& light = lights_[argument];
    return method == "rename"
               ? Apply(path, {{"name", body.value("name", "")}}, &light)
               : Apply(path, body, &light["state"]);
  }
  // A group: 0 is every light.
  if (argument != "0") {
    return Error(3, path, "resource, " + path + ", not available");
  }
  if (body.contains("scene")) {
    const std::string scene = body["scene"].is_string()
                                  ? body["scene"].get<std::string>()
                                  : std::string();
    if (!scenes_.contains(scene)) {
      return Error(3, path, "resource, scene " + scene + ", not available");
    }
    for (const auto& id : scenes_[scene]["lights"]) {
      lights_[id.get<std::string>()]["state"]["on"] = true;
    }
    return json::array({{{"success", {{path + "/scene", scene}}}}});
  }
  json result = json::array();
  for (auto& [id, light] : lights_.items()) {
    result = Apply(path, body, &light["state"]);
  }
  return result;
}

json FakeHueBridge::Apply(const std::string& path, const json& change,
                          json* target) {
  json result = json::array();
  for (const auto& [key, value] : change.items()) {
    if (key != "transitiontime") (*target)[key] = value;
    result.push_back({{"success", {{path + "/" + key, value}}}});
  }
  return result;
}

}  // namespace aptest
