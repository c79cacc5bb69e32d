#ifndef TESTING_FAKES_CLIENT_H_
#define TESTING_FAKES_CLIENT_H_

#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/stavro/any.h"
#include "testing/child_process.h"

namespace aptest {

// The path of the built ap_fakes program.
std::string FakesProgramPath();

// Starts ap_fakes hosting |fakes| on the system bus of this process (the
// private bus of the test) and waits until they all serve.
bool StartFakes(ChildProcess* process, dbus::Bus* bus,
                const std::vector<std::string>& fakes);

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
  // Calls a fake's own test method (for instance
  // FakeTessaly::kControlInterface) with text arguments.
  bool CallFakeMethod(const std::string& path, const std::string& interface,
                      const std::string& method,
                      const std::vector<std::string>& args = {});

 private:
  bool Call(const std::string& method, const std::vector<std::string>& args,
            std::vector<std::string>* result);

  dbus::Bus* bus_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_CLIENT_H_
