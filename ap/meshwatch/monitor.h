// The group monitor's published facts and the child's connection state
// machine that drives them.

#ifndef AP_MESHWATCH_MONITOR_H_
#define AP_MESHWATCH_MONITOR_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ap/configuration/configuration.h"
#include "ap/dbus/service.h"
#include "ap/meshwatch/broadcast.h"
#include "ap/vix/clock.h"
#include "ap/vix/error.h"
#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {
namespace meshwatch {

constexpr char kServiceName[] = "org.salvetto.ap.GroupMonitor";
constexpr char kIsRoot[] = "IsRoot";
constexpr char kConnectedToRoot[] = "ConnectedToRoot";
constexpr char kLost[] = "Lost";
constexpr char kRootSoftwareVersion[] = "RootSoftwareVersion";

constexpr char kConnectionStateMetric[] =
    "AccessPoint.GroupMonitor.ConnectionState";
constexpr int kConnectionStateMax = 3;
enum ConnectionStateSample {
  kConnected = 0,
  kDisconnected = 1,
  kLostSample = 2
};

// What the state machine publishes, and reads back from its own record.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual bool GetConnectedToRoot() = 0;
  virtual bool GetLost() = 0;
  virtual void SetConnectedToRoot(bool value) = 0;
  virtual void SetLost(bool value) = 0;
  virtual void SetRootSoftwareVersion(const std::string& value) = 0;
};

// org.salvetto.ap.GroupMonitor: four read-only properties. Readers find
// each boolean or text inside a variant of its own, one level below the
// variant of the property interface.
class GroupMonitorService : public bus::ServiceObject, public Publisher {
 public:
  explicit GroupMonitorService(bool is_root);

  std::string Name() const override { return kServiceName; }
  bus::PropertySet* Properties() override { return &properties_; }

  // Once exported: sets every property again to its initial value, so that
  // each announces itself once.
  void InitializeProperties();

  bool GetConnectedToRoot() override;
  bool GetLost() override;
  // Each publishes (and announces) only a changed value.
  void SetConnectedToRoot(bool value) override;
  void SetLost(bool value) override;
  void SetRootSoftwareVersion(const std::string& value) override;

 private:
  const bool is_root_;
  bus::PropertySet properties_;
  std::mutex mu_;
  std::string root_software_version_;
  bool connected_to_root_ = false;
  bool lost_ = false;
};

using MetricSender = std::function<void(int sample)>;
// Sends the connection state through the process's metrics binding.
MetricSender ConnectionStateMetric();

// The child's Connected / Disconnected / Lost machine over the answers of
// the presence protocol.
class StateMachine {
 public:
  StateMachine(Publisher* publisher, vix::Queue<packet::Response> answers,
               vix::Duration connection_timeout, vix::Duration lost_timeout,
               MetricSender send_metric,
               vix::Clock* clock = vix::Clock::Real());

  // One wait and what follows it. False when the answer queue was closed.
  bool Step();
  // Steps for ever; a closed queue ends the process.
  [[noreturn]] void Run();

 private:
  // An answer, none when |timeout| passed first, or closed.
  std::optional<packet::Response> WaitForPacketUntil(vix::Duration timeout,
                                                     bool* closed);
  void EnterConnected();

  Publisher* publisher_;
  vix::Queue<packet::Response> answers_;
  const vix::Duration connection_timeout_;
  const vix::Duration lost_timeout_;
  MetricSender send_metric_;
  vix::Clock* clock_;
};

// What the protocol is told of this node: its version, its gateway and its
// group.
broadcast::Configuration MakeConfiguration(const std::string& version,
                                           const configuration::Data& data);

// Hands |protocol| a new configuration after every version or configuration
// update, for ever.
[[noreturn]] void FollowConfiguration(vix::Queue<std::string> versions,
                                      vix::Queue<configuration::Data> updates,
                                      broadcast::Broadcast* protocol);

}  // namespace meshwatch
}  // namespace ap
}  // namespace quorvane

#endif  // AP_MESHWATCH_MONITOR_H_
