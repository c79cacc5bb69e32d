#ifndef TESTING_FAKES_CLIENT_H_
#define TESTING_FAKES_CLIENT_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/stavro/any.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"

namespace kestro {
class Nl80211Message;
}  // namespace kestro

namespace aptest {

// The path of the built ap_fakes program.
std::string FakesProgramPath();

// Starts ap_fakes hosting |fakes| on the system bus of this process (the
// private bus of the test) and waits until they all serve. A second fakes
// process on the bus takes another |control_service| name.
bool StartFakes(ChildProcess* process, dbus::Bus* bus,
                const std::vector<std::string>& fakes,
                const std::string& control_service = "");

// Where the fakes program's nl80211 kernel ("nl80211") listens, under the
// filesystem root of this process.
std::string FakeNl80211SocketPath();
// Points AP_FAKE_NETLINK_SOCKET of this process at that kernel (|use|) or
// unsets it, so the daemons it starts from then on reach the fake kernel.
void UseFakeNl80211(bool use);

// Every text in |value|, a recorded value: texts, lists of texts and, in
// dictionaries at any depth, their keys and texts.
std::vector<std::string> CollectTexts(const stavro::Any& value);

// Blocking client of the fakes' control interface (see fakes/fake.h).
class FakesClient {
 public:
  explicit FakesClient(dbus::Bus* bus) : bus_(bus) {}

  std::vector<std::string> GetRecord(const std::string& fake);
  // The values |fake| kept (for instance each UpdateState dictionary, a
  // stavro::VariantDictionary), in the order they came.
  std::vector<stavro::Any> GetRecordedValues(const std::string& fake);
  bool ClearRecord(const std::string& fake);
  // |key| is "Method" or "Method:argument"; an empty action removes it.
  bool Script(const std::string& fake, const std::string& key,
              const std::string& action);
  bool SetValue(const std::string& fake, const std::string& key,
                const std::string& value);
  // Has the cloud-registration fake hand out a command object |id| named
  // |name| ("_apInsights._getStationMacAddresses") in |state| with its
  // parameters.
  bool AddTessalyCommand(const std::string& id, const std::string& name,
                         const std::string& state,
                         const stavro::VariantDictionary& parameters);
  // Calls a fake's own test method (for instance
  // FakeTessaly::kControlInterface) with text arguments.
  bool CallFakeMethod(const std::string& path, const std::string& interface,
                      const std::string& method,
                      const std::vector<std::string>& args = {});

  // Scripts of the fake nl80211 kernel (see fakes/fake_nl80211.h): the
  // answer to |command| for requests on |interface_index| (0: any).
  bool ScriptNl80211Replies(uint8_t command,
                            const std::vector<kestro::Nl80211Message>& replies,
                            uint32_t interface_index = 0);
  // |error| a positive errno.
  bool ScriptNl80211Error(uint8_t command, uint32_t error,
                          const std::string& text = "",
                          uint32_t interface_index = 0);
  bool ScriptNl80211NoReply(uint8_t command, uint32_t interface_index = 0);
  bool UnscriptNl80211(uint8_t command, uint32_t interface_index = 0);
  // False: the kernel has no nl80211 family.
  bool SetNl80211Available(bool available);
  // Sends |message| to the clients in |group| ("mlme", "scan", ...).
  bool SendNl80211Broadcast(const std::string& group,
                            const kestro::Nl80211Message& message);
  // The nl80211 requests received since the record was last cleared.
  std::vector<kestro::Nl80211Message> GetNl80211Requests();

 private:
  // Calls the fake nl80211 kernel's |method| with what |append| writes.
  bool CallNl80211(const std::string& method,
                   const std::function<void(dbus::MessageWriter*)>& append);
  bool Call(const std::string& method, const std::vector<std::string>& args,
            std::vector<std::string>* result);

  dbus::Bus* bus_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_CLIENT_H_
