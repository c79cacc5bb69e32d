#ifndef TESTING_FAKES_FAKE_NL80211_H_
#define TESTING_FAKES_FAKE_NL80211_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/dbus/exported_object.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The kernel's nl80211 side for daemon processes: a kestro::FakeNetlinkKernel
// listening on the Unix socket kSocketPath under the filesystem root, which a
// daemon reaches when AP_FAKE_NETLINK_SOCKET names it.
//
// Records one line per thing a client does: "family NAME" for a family
// lookup, "join GROUP" for a multicast group joined, and for each nl80211
// request "COMMAND[ ifindex=N][ dump]" (COMMAND as NL80211_CMD_GET_REG);
// each request's bytes (a netlink message, header included) are also kept
// among the recorded values, as an "ay".
//
// Starts with a default script, the radio of a plausible access point:
//   NL80211_CMD_GET_REG        country "US", DFS region 1, 5 GHz channel 149
//                              (5735-5835 MHz) allowed
//   NL80211_CMD_GET_INTERFACE  wlan-2400mhz and wlan-5000mhz (access
//                              points), mesh-2400mhz and mesh-5000mhz (mesh
//                              points), one at a time by index or all in a
//                              dump
//   NL80211_CMD_GET_STATION    two stations on wlan-5000mhz, one on
//                              wlan-2400mhz, none elsewhere; all active
//                              (inactive time 0)
//   NL80211_CMD_GET_MPATH, NL80211_CMD_GET_MPP   empty dumps
// The interfaces' indexes are those of the machine's interfaces of these
// names when they exist, else kFirstInterfaceIndex and on.
//
// Tests script it through org.quorvane.ap.Testing.Nl80211 on kControlPath.
// A script holds for a command and an interface index (0: any interface),
// the specific one first:
//   SetReplies(y command, u ifindex, aay replies)  each reply a serialized
//                                  nl80211 message (Nl80211Message::Encode)
//   SetError(y command, u ifindex, u errno, s text) an error acknowledgement
//   SetNoReply(y command, u ifindex)   no answer: the request times out
//   Unscript(y command, u ifindex)     back to unscripted: EOPNOTSUPP
// A request for one station (NL80211_CMD_GET_STATION with a MAC address,
// not a dump) gets only the replies of that station when the script has
// any, else the script's replies.
//   SetAvailable(b available)      false: no nl80211 family, as on a
//                                  machine without Wi-Fi
//   Broadcast(s group, ay message) an event to the clients in the group
//                                  ("config", "scan", "regulatory", "mlme")
class FakeNl80211 : public Fake {
 public:
  static constexpr char kName[] = "nl80211";
  static constexpr char kSocketPath[] = "/var/run/fake-nl80211";
  static constexpr char kControlPath[] = "/org/quorvane/ap/Testing/Nl80211";
  static constexpr char kControlInterface[] = "org.quorvane.ap.Testing.Nl80211";
  static constexpr uint32_t kFirstInterfaceIndex = 1001;

  explicit FakeNl80211(FakeHost* host);
  ~FakeNl80211() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  using Key = std::pair<uint8_t, uint32_t>;  // Command, interface index.
  using Handler = void (FakeNl80211::*)(dbus::MethodCall*,
                                        dbus::ExportedObject::ResponseSender);

  void LoadDefaultScript();
  void SetScript(uint8_t command, uint32_t interface_index,
                 kestro::FakeNetlinkKernel::Response response);
  kestro::FakeNetlinkKernel::Response Respond(
      const kestro::Nl80211Message& request);
  void OnRequest(const kestro::Nl80211Message& request);

  void HandleSetReplies(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
  void HandleSetError(dbus::MethodCall* call,
                      dbus::ExportedObject::ResponseSender sender);
  void HandleSetNoReply(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
  void HandleUnscript(dbus::MethodCall* call,
                      dbus::ExportedObject::ResponseSender sender);
  void HandleSetAvailable(dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender);
  void HandleBroadcast(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);

  kestro::FakeNetlinkKernel kernel_;
  std::map<Key, kestro::FakeNetlinkKernel::Response> scripts_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_NL80211_H_
