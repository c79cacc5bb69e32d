#include "ap-daemons/monitor/test_monitor.h"

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/message_loop.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

std::unique_ptr<MutableStationMap> CreateTestStationMap(
    Monitor* monitor, const std::string& directory, base::Clock* clock) {
  auto map = std::make_unique<MutableStationMap>(
      monitor, directory, std::make_unique<TimeProvider>(clock),
      std::make_unique<NoDiskSync>(),
      std::make_shared<FakeNetworkInterfaces>());
  map->Init();
  return map;
}

TestMonitor::TestMonitor() = default;
TestMonitor::~TestMonitor() = default;

const DeviceConfiguration* TestMonitor::configuration() {
  return configuration_.get();
}

const RuntimeState* TestMonitor::runtime_state() {
  return runtime_state_.get();
}

void TestMonitor::SetConfiguration(const DeviceConfiguration& configuration) {
  configuration_ = std::make_unique<DeviceConfiguration>(configuration);
}

void TestMonitor::SetRuntimeState(const RuntimeState& runtime_state) {
  runtime_state_ = std::make_unique<RuntimeState>(runtime_state);
}

void TestMonitor::UpdateZeqState(const stavro::VariantDictionary& state) {
  zeq_updates_.push_back(state);
  for (const auto& [key, value] : state) zeq_state_[key] = value;
}

void TestMonitor::RegisterZeqCommand(const std::string& name,
                                     ZeqCommandHandler handler) {
  EXPECT_EQ(zeq_commands_.count(name), 0u) << "Duplicate command " << name;
  zeq_commands_[name] = std::move(handler);
}

void TestMonitor::UnregisterZeqCommand(const std::string& name) {
  zeq_commands_.erase(name);
}

Monitor::ZeqCommandHandler* TestMonitor::FindZeqCommand(
    const std::string& name) {
  auto it = zeq_commands_.find(name);
  return it == zeq_commands_.end() ? nullptr : &it->second;
}

bool TestMonitor::RecordMetric(const std::string& name,
                               const std::map<std::string, std::string>& labels,
                               const stavro::Any& value) {
  metric_points_.push_back({name, labels, value});
  return upload_result_;
}

bool TestMonitor::RecordStructuredData(
    const std::string& type_url, const google::protobuf::MessageLite& message) {
  return RecordData("RecordStructuredData", type_url, message);
}

bool TestMonitor::RecordOfflineData(
    const std::string& type_url, const google::protobuf::MessageLite& message) {
  return RecordData("RecordOfflineData", type_url, message);
}

bool TestMonitor::RecordData(const std::string& method,
                             const std::string& type_url,
                             const google::protobuf::MessageLite& message) {
  uploads_.push_back({method, type_url, message.SerializeAsString()});
  return upload_result_;
}

void TestMonitor::PostDelayedTask(base::OnceClosure task,
                                  base::TimeDelta delay) {
  base::MessageLoop::current()->PostDelayedTask(std::move(task), delay);
}

RecordingCommand::RecordingCommand(const std::string& name,
                                   stavro::VariantDictionary parameters)
    : name_(name), parameters_(std::move(parameters)) {}

bool RecordingCommand::SetProgress(const stavro::VariantDictionary&,
                                   stavro::ErrorPtr*) {
  endings.push_back("SetProgress");
  return true;
}

bool RecordingCommand::Complete(const stavro::VariantDictionary& results,
                                stavro::ErrorPtr* error) {
  endings.push_back(results.empty() ? "Complete" : "Complete with results");
  if (complete_fails) {
    stavro::Error::AddTo(error, "tessaly", "failed", "Command already done");
    return false;
  }
  results_ = results;
  return true;
}

bool RecordingCommand::Abort(const std::string& code,
                             const std::string& message, stavro::ErrorPtr*) {
  endings.push_back("Abort(" + code + "," + message + ")");
  return true;
}

bool RecordingCommand::SetError(const std::string&, const std::string&,
                                stavro::ErrorPtr*) {
  endings.push_back("SetError");
  return true;
}

bool RecordingCommand::Cancel(stavro::ErrorPtr*) {
  endings.push_back("Cancel");
  return true;
}

void RecordingCommand::RunOn(TestMonitor* monitor) {
  Monitor::ZeqCommandHandler* handler = monitor->FindZeqCommand(name_);
  ASSERT_NE(handler, nullptr) << "No handler for " << name_;
  (*handler)(this);
}

}  // namespace ap
}  // namespace quorvane
