#include "ap/meshwatch/monitor.h"

#include <cstdlib>
#include <utility>

#include "ap/syslog/log.h"
#include "ap/vix/metrics.h"

namespace quorvane {
namespace ap {
namespace meshwatch {

namespace {

bus::Value Boxed(bus::Value value) {
  return bus::Value::Variant(std::move(value));
}

}  // namespace

GroupMonitorService::GroupMonitorService(bool is_root) : is_root_(is_root) {
  properties_.Set(kIsRoot, Boxed(bus::Value::Bool(is_root_)));
  properties_.Set(kConnectedToRoot, Boxed(bus::Value::Bool(false)));
  properties_.Set(kLost, Boxed(bus::Value::Bool(false)));
  properties_.Set(kRootSoftwareVersion, Boxed(bus::Value::String("")));
}

void GroupMonitorService::InitializeProperties() {
  for (const char* name :
       {kIsRoot, kConnectedToRoot, kLost, kRootSoftwareVersion}) {
    properties_.Set(name, properties_.Get(name));
  }
}

bool GroupMonitorService::GetConnectedToRoot() {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_to_root_;
}

bool GroupMonitorService::GetLost() {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_;
}

void GroupMonitorService::SetConnectedToRoot(bool value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (connected_to_root_ == value) return;
    connected_to_root_ = value;
  }
  properties_.Set(kConnectedToRoot, Boxed(bus::Value::Bool(value)));
}

void GroupMonitorService::SetLost(bool value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (lost_ == value) return;
    lost_ = value;
  }
  properties_.Set(kLost, Boxed(bus::Value::Bool(value)));
}

void GroupMonitorService::SetRootSoftwareVersion(const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (root_software_version_ == value) return;
    root_software_version_ = value;
  }
  properties_.Set(kRootSoftwareVersion, Boxed(bus::Value::String(value)));
}

MetricSender ConnectionStateMetric() {
  return [](int sample) {
    vix::SendEnum(kConnectionStateMetric, sample, kConnectionStateMax);
  };
}

StateMachine::StateMachine(Publisher* publisher,
                           vix::Queue<packet::Response> answers,
                           vix::Duration connection_timeout,
                           vix::Duration lost_timeout, MetricSender send_metric,
                           vix::Clock* clock)
    : publisher_(publisher),
      answers_(std::move(answers)),
      connection_timeout_(connection_timeout),
      lost_timeout_(lost_timeout),
      send_metric_(std::move(send_metric)),
      clock_(clock) {}

std::optional<packet::Response> StateMachine::WaitForPacketUntil(
    vix::Duration timeout, bool* closed) {
  vix::Timer timer(timeout, clock_);
  std::optional<packet::Response> answer;
  bool received = false;
  int which = vix::Select(vix::Recv(answers_, &answer, &received),
                          vix::Recv(timer.C()));
  if (which == 0 && !received) *closed = true;
  return which == 0 ? answer : std::nullopt;
}

void StateMachine::EnterConnected() {
  SLOG() << "Node is Connected";
  publisher_->SetLost(false);
  publisher_->SetConnectedToRoot(true);
  send_metric_(kConnected);
}

bool StateMachine::Step() {
  bool closed = false;
  std::optional<packet::Response> answer;
  if (publisher_->GetLost()) {
    answer = answers_.Receive();
    if (!answer) return false;
    EnterConnected();
  } else if (!publisher_->GetConnectedToRoot()) {
    answer = WaitForPacketUntil(lost_timeout_, &closed);
    if (closed) return false;
    if (!answer) {
      SLOG() << "Node is Lost";
      publisher_->SetLost(true);
      send_metric_(kLostSample);
      return true;
    }
    EnterConnected();
  } else {
    answer = WaitForPacketUntil(connection_timeout_, &closed);
    if (closed) return false;
    if (!answer) {
      SLOG() << "Node is Disconnected";
      publisher_->SetConnectedToRoot(false);
      send_metric_(kDisconnected);
      return true;
    }
  }
  publisher_->SetRootSoftwareVersion(answer->software_version());
  return true;
}

void StateMachine::Run() {
  while (Step()) {
  }
  SLOG_FATAL() << "Broadcast channel closed";
  abort();  // Not reached: the fatal log ends the process.
}

broadcast::Configuration MakeConfiguration(const std::string& version,
                                           const configuration::Data& data) {
  broadcast::Configuration config;
  config.version = version;
  config.gateway = data.wan_ipv4_gateway();
  config.group_id = data.group().id();
  return config;
}

void FollowConfiguration(vix::Queue<std::string> versions,
                         vix::Queue<configuration::Data> updates,
                         broadcast::Broadcast* protocol) {
  std::string version;
  configuration::Data data;
  for (;;) {
    std::optional<std::string> new_version;
    std::optional<configuration::Data> new_data;
    bool version_ok = false, data_ok = false;
    int which = vix::Select(vix::Recv(versions, &new_version, &version_ok),
                            vix::Recv(updates, &new_data, &data_ok));
    // A queue that ended has nothing more to say: stop listening to it.
    if (which == 0) {
      if (version_ok) {
        version = std::move(*new_version);
      } else {
        versions = {};
      }
    } else {
      if (data_ok) {
        data = std::move(*new_data);
      } else {
        updates = {};
      }
    }
    protocol->Configure(MakeConfiguration(version, data));
  }
}

}  // namespace meshwatch
}  // namespace ap
}  // namespace quorvane
