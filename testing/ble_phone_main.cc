// blephone: plays the phone application against a node's BLE setup service
// through BlueZ's fake, from a shell (the emulated node's bin/ runs it on
// the node's bus and root):
//   blephone [--secret=PASSPHRASE] STEP...
// Steps, run in order within one connection:
//   read NAME                 prints the value (text, or hex bytes); a
//                             request's status also in words, and one
//                             that says the request failed makes the
//                             run fail
//   write NAME [VALUE]        writes the text VALUE (empty without one)
//   notify NAME               subscribes to the characteristic
//   wait NAME BYTE [SECONDS]  waits for a notification of that one byte
//                             (default 40 s); subscribe first; a status
//                             that reports the request failed ends it,
//                             named in words
// NAME is a characteristic of the service (SetupId, Status, Dhcp, ...;
// `blephone --list` names them all). The handshake runs before the first
// step that needs it, with the set-up network's passphrase unless --secret
// gives another.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ap-daemons/common/setup_network.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "testing/ble_phone.h"
#include "testing/run_loop.h"

namespace {

struct Characteristic {
  const char* name;
  const char* uuid;
  bool sealed;
};

constexpr Characteristic kCharacteristics[] = {
    {"SetupId", "DF941789-2861-47B1-A1B2-E90E7C3812BC", false},
    {"ModelId", "B5257ED2-12CC-4C83-84B8-C10B7AC80BA7", false},
    {"Ostrel", "08C2AECD-FDFF-4BA1-BEC4-CF3CA65CD1AD", false},
    {"DeprecatedStatus", "D0B57A39-D41D-4A0B-AD5B-44702AE39449", true},
    {"Status", "FF0C3832-19B0-447F-B444-9E20CA1254C9", true},
    {"Dhcp", "0A68DA69-C87A-4461-A68D-FB0DAE115060", true},
    {"PppoeUsername", "70012FC8-1A6E-4FA1-B300-552528906093", true},
    {"PppoePassword", "658648BB-DAB5-4D4D-8E1F-0A7E0A180403", true},
    {"StaticIp", "7452D29F-5B88-4709-8776-6F4509D543B5", true},
    {"StaticNetmask", "F0C3B13F-6AED-46EA-BEAA-0C7A11B1F02D", true},
    {"StaticGateway", "F098507F-3ED2-45B5-84F9-824FAD00BA40", true},
    {"GroupConfiguration", "6EA5992F-3DEE-4481-929A-3DC73EFA3C23", true},
    {"MeshKek", "3C77AC08-464F-49D2-BC3C-EF2BAA36DB22", true},
    {"MeshMac", "C3938289-DE82-44F8-B11C-3773241502DC", true},
    {"GroupConfigurationStatus", "F7AA99FF-7D27-4624-8CA7-C5B2760CAA80", true},
    {"StationModeSsid", "D6702109-2173-4478-B05F-A80DA60ABDF8", true},
    {"StationModePsk", "4AA05ED0-59A5-4D12-8E42-F9736F9AC089", true},
    {"StationModeStatus", "33DD4A5E-C0AB-4EC6-B11A-651A009AF2AD", true},
    {"RegisterDevice", "A42DFAC5-2086-493B-B992-B7965BF9C15F", true},
    {"RegisterDeviceStatus", "925DB52B-047D-4CD4-B5E4-8C5E0BD57368", true},
    {"DeviceId", "F1CACD13-1FED-4A9D-87B7-FB4CFC526F3B", true},
    {"PrepareForSetup", "9FF50B39-76B6-499F-BEBF-CC04B0CE8C18", true},
    {"SetLedState", "49F3226A-F77A-447C-B3D4-735CE835DA00", true},
};

const Characteristic* Find(const std::string& name) {
  for (const Characteristic& characteristic : kCharacteristics) {
    if (name == characteristic.name) return &characteristic;
  }
  return nullptr;
}

// Text when every byte prints, else hexadecimal bytes.
std::string Show(const aptest::Bytes& value) {
  bool text = !value.empty();
  for (uint8_t byte : value) text = text && byte >= 0x20 && byte < 0x7f;
  if (text) return std::string(value.begin(), value.end());
  std::string hex;
  for (uint8_t byte : value) {
    char buffer[4];
    snprintf(buffer, sizeof(buffer), "%s%02x", hex.empty() ? "" : " ", byte);
    hex += buffer;
  }
  return hex;
}

constexpr char kUsage[] =
    "usage: blephone [--secret=PASSPHRASE] STEP...\n"
    "  read NAME | write NAME [VALUE] | notify NAME |\n"
    "  wait NAME BYTE [SECONDS]      (blephone --list: the names)\n";

// Names what is wrong with the command line, then the usage.
int Usage(const std::string& problem) {
  std::cerr << "blephone: " << problem << "\n" << kUsage;
  return 2;
}

bool IsStep(const std::string& word) {
  return word == "read" || word == "write" || word == "notify" ||
         word == "wait";
}

struct Step {
  std::string op;
  const Characteristic* characteristic = nullptr;
  std::string value;  // write
  unsigned byte = 0;  // wait
  unsigned seconds = 40;
};

// The steps of |args|, checked whole before anything is sent; false with
// |problem| set on the first word that does not fit.
bool ParseSteps(const std::vector<std::string>& args, std::vector<Step>* steps,
                std::string* problem) {
  for (size_t i = 0; i < args.size();) {
    Step step;
    step.op = args[i++];
    if (!IsStep(step.op)) {
      *problem =
          step.op.rfind("-", 0) == 0
              ? "unknown option " + step.op
              : "unknown step " + step.op + " (read, write, notify or wait)";
      return false;
    }
    if (i >= args.size()) {
      *problem = step.op + " needs a characteristic's name";
      return false;
    }
    step.characteristic = Find(args[i]);
    if (!step.characteristic) {
      *problem = "unknown characteristic " + args[i] + " (blephone --list)";
      return false;
    }
    ++i;
    if (step.op == "write") {
      // A value is whatever follows unless it is the next step's name.
      if (i < args.size() && !IsStep(args[i])) step.value = args[i++];
    } else if (step.op == "wait") {
      if (i >= args.size() || !base::StringToUint(args[i], &step.byte) ||
          step.byte > 255) {
        *problem = "wait " + std::string(step.characteristic->name) +
                   " needs the byte to wait for (0 to 255)";
        return false;
      }
      ++i;
      if (i < args.size() && base::StringToUint(args[i], &step.seconds)) ++i;
    }
    steps->push_back(step);
  }
  return true;
}

// The 12 bytes of Status in words, after their hexadecimal form.
std::string DecodeStatus(const aptest::Bytes& value) {
  if (value.size() != 12) return "";
  auto pick = [](uint8_t byte, std::vector<const char*> names) {
    return byte < names.size() ? std::string(names[byte])
                               : "?" + std::to_string(byte);
  };
  static const std::vector<const char*> kEngine = {
      "other",       "idle",     "checking", "waiting",
      "downloading", "updating", "updated"};
  std::string text;
  text += "online: " + pick(value[0], {"unknown", "no", "yes"});
  text += ", WAN link: " + pick(value[1], {"unknown", "down", "up"});
  text += ", PPPoE server: " + pick(value[2], {"?0", "no", "yes"});
  text += ", PPPoE login failed: " + pick(value[3], {"?0", "no", "yes"});
  text += ", update required: " + pick(value[4], {"unknown", "no", "yes"});
  text += ", update engine: " + pick(value[5], kEngine);
  text += ", progress: " + std::to_string(value[6]) + "%";
  text += ", LAN carrier: " + pick(value[7], {"?0", "no", "yes"});
  text += ", WAN address: " + std::to_string(value[8]) + "." +
          std::to_string(value[9]) + "." + std::to_string(value[10]) + "." +
          std::to_string(value[11]);
  return text;
}

// What a one-byte status of a request says, in words; |failed| tells
// whether the service's protocol defines it as a failure of the request.
// Empty for another characteristic or a byte it does not define.
std::string RequestStatusText(const std::string& name, uint8_t byte,
                              bool* failed) {
  struct Meaning {
    uint8_t byte;
    bool failed;
    const char* text;
  };
  static const std::map<std::string, std::vector<Meaning>> kMeanings = {
      {"StationModeStatus",
       {{0, false, "a part was written, the request is incomplete"},
        {1, false, "applying"},
        {2, false, "applied"},
        {3, true, "the station-mode request failed"}}},
      {"RegisterDeviceStatus",
       {{1, false, "registration started"},
        {2, false, "registered"},
        {3, true, "the device is already registered"},
        {4, true, "the registration timed out waiting for network time"},
        {5, true, "the registration call failed"}}},
      {"GroupConfigurationStatus",
       {{0, false, "nothing pending"},
        {1, false, "joining"},
        {2, false, "joined"},
        {3, true, "the group configuration was refused"},
        {4, true, "the configuration is missing or was not applied"},
        {5, true, "the mesh was not found"},
        {6, true, "the mesh key is invalid"},
        {7, true, "the group configuration did not validate"}}},
  };
  *failed = false;
  auto it = kMeanings.find(name);
  if (it == kMeanings.end()) return "";
  for (const Meaning& meaning : it->second) {
    if (meaning.byte != byte) continue;
    *failed = meaning.failed;
    return meaning.text;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string secret;
  bool secret_given = false;
  if (!args.empty() &&
      (args[0] == "--help" || args[0] == "-h" || args[0] == "-help")) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.empty() && args[0] == "--list") {
    for (const Characteristic& characteristic : kCharacteristics)
      std::cout << characteristic.name << "\n";
    return 0;
  }
  if (!args.empty() && args[0].rfind("--secret=", 0) == 0) {
    secret = args[0].substr(9);
    secret_given = true;
    args.erase(args.begin());
  }
  if (args.empty()) return Usage("no step given");
  std::vector<Step> steps;
  std::string problem;
  if (!ParseSteps(args, &steps, &problem)) return Usage(problem);

  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  base::MessageLoop loop;
  dbus::Bus bus;
  if (!bus.Connect()) {
    std::cerr << "blephone: no system bus\n";
    return 1;
  }
  aptest::BlePhone phone(&bus);
  // The group manager registers its service some seconds after it starts
  // (and again after every restart); before that there is nothing to talk
  // to, whatever the characteristic. A step that finds it gone says so the
  // same way.
  auto not_open = [] {
    std::cerr << "blephone: the node's BLE service is not open yet (the group "
                 "manager opens it a few seconds after it starts); try again "
                 "shortly\n";
    return 1;
  };
  if (phone.Characteristics().empty()) return not_open();
  bool authenticated = false;
  auto authenticate = [&]() {
    if (authenticated) return true;
    std::string error;
    if (!secret_given) {
      std::string ssid;
      if (!quorvane::ap::ReadSetupNetworkCredentials(&ssid, &secret, &error)) {
        std::cerr << "blephone: cannot read the set-up network's passphrase "
                     "for the handshake from "
                  << base::RootedPath(quorvane::ap::kSetupNetworkPath).string()
                  << " (" << error << "); give it with --secret=\n";
        return false;
      }
    }
    if (!phone.RunHandshake(secret, &error)) {
      if (phone.service_closed()) {
        not_open();
        return false;
      }
      std::cerr << "blephone: handshake failed: " << error << "\n";
      return false;
    }
    authenticated = true;
    return true;
  };

  int status = 0;
  for (const Step& step : steps) {
    const Characteristic* characteristic = step.characteristic;
    if (characteristic->sealed && !authenticate()) return 1;
    std::string error;
    if (step.op == "read") {
      aptest::Bytes value;
      const bool read =
          characteristic->sealed
              ? phone.ReadSealed(characteristic->uuid, &value, &error)
              : phone.Read(characteristic->uuid, &value, &error);
      if (!read) {
        if (phone.service_closed()) return not_open();
        std::cerr << "blephone: read " << characteristic->name
                  << " failed: " << error << "\n";
        status = 1;
        continue;
      }
      std::cout << characteristic->name << ": " << Show(value);
      if (std::string(characteristic->name) == "Status") {
        const std::string decoded = DecodeStatus(value);
        if (!decoded.empty()) std::cout << " (" << decoded << ")";
      }
      bool failed = false;
      const std::string meaning =
          value.size() == 1
              ? RequestStatusText(characteristic->name, value[0], &failed)
              : std::string();
      if (!meaning.empty()) std::cout << " (" << meaning << ")";
      std::cout << std::endl;
      if (failed) {
        std::cerr << "blephone: " << characteristic->name
                  << " says the request failed: " << meaning << "\n";
        status = 1;
      }
    } else if (step.op == "write") {
      const aptest::Bytes value(step.value.begin(), step.value.end());
      const bool written =
          characteristic->sealed
              ? phone.WriteSealed(characteristic->uuid, value, &error)
              : phone.Write(characteristic->uuid, value, &error);
      if (!written && phone.service_closed()) return not_open();
      std::cout << characteristic->name
                << " written: " << (written ? "ok" : "failed " + error)
                << std::endl;
      if (!written) status = 1;
    } else if (step.op == "notify") {
      if (!phone.StartNotify(characteristic->uuid, &error)) {
        if (phone.service_closed()) return not_open();
        std::cerr << "blephone: notify " << characteristic->name
                  << " failed: " << error << "\n";
        return 1;
      }
    } else {  // wait
      const aptest::Bytes wanted = {static_cast<uint8_t>(step.byte)};
      aptest::Bytes failed;
      const bool seen = aptest::RunLoopUntil(
          [&] {
            for (const aptest::Bytes& value :
                 phone.OpenedNotifications(characteristic->uuid)) {
              if (value == wanted) return true;
              bool failure = false;
              if (value.size() == 1) {
                RequestStatusText(characteristic->name, value[0], &failure);
              }
              if (failure) {
                failed = value;
                return true;
              }
            }
            return false;
          },
          base::TimeDelta::Seconds(step.seconds));
      std::cout << characteristic->name << " notified:";
      for (const aptest::Bytes& value :
           phone.OpenedNotifications(characteristic->uuid)) {
        std::cout << " " << Show(value);
      }
      std::cout << std::endl;
      if (!failed.empty()) {
        bool failure = false;
        std::cerr << "blephone: " << characteristic->name << " notified "
                  << static_cast<unsigned>(failed[0])
                  << ", a failure, while waiting for " << step.byte << ": "
                  << RequestStatusText(characteristic->name, failed[0],
                                       &failure)
                  << "\n";
        return 1;
      }
      if (!seen) {
        std::cerr << "blephone: no notification " << step.byte << " within "
                  << step.seconds << " s\n";
        return 1;
      }
    }
  }
  return status;
}
