#include "ap-daemons/monitor/test_monitor.h"

#include <gtest/gtest.h>

#include <google/protobuf/message_lite.h>

#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/message_loop.h"

namespace quorvane {
namespace ap {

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

}  // namespace ap
}  // namespace quorvane
