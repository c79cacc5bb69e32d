// How the runtime flags reach the services.

#include "ap-daemons/steerling/optimizer_daemon.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvane {
namespace ap {
namespace {

class RecordingService : public Service {
 public:
  RecordingService(const std::string& name, std::vector<std::string>* calls)
      : Service(name), calls_(calls) {}
  void OnFlagChanged(const std::string& name,
                     const std::string& value) override {
    calls_->push_back(this->name() + " " + name + "=" + value);
  }

 protected:
  void OnStart() override { calls_->push_back(name() + " start"); }
  void OnStop() override { calls_->push_back(name() + " stop"); }

 private:
  std::vector<std::string>* calls_;
};

TEST(DispatchFlagsTest, KeysReachTheServicesWhoseNameTheyContain) {
  std::vector<std::string> calls;
  RecordingService steer("clientSteering", &calls);
  RecordingService events("connectionEvents", &calls);
  events.Enable();
  calls.clear();
  const std::vector<Service*> services = {&steer, &events};

  const std::map<std::string, std::string> flags = {
      {"clientSteeringPollInterval", "5"},
      {"clientSteering", "enabled"},
      {"connectionEvents", "disabled"},
      {"connectionEventsUpload", "0"},
      {"unrelated", "1"},
  };
  DispatchFlags(flags, services);
  // Keys in byte order: the switch comes before the tuning keys.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "clientSteering start",
                       "clientSteering clientSteeringPollInterval=5",
                       "connectionEvents stop",
                       "connectionEvents connectionEventsUpload=0"}));

  // The same map again switches nothing; a capital E is no switch, and a
  // map without the key leaves the service as it is.
  calls.clear();
  DispatchFlags(
      {{"clientSteering", "enabled"}, {"connectionEvents", "disabled"}},
      services);
  DispatchFlags({{"connectionEvents", "Enabled"}}, services);
  DispatchFlags({}, services);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(steer.running());
  EXPECT_FALSE(events.running());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
