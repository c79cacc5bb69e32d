// A Monitor for plugins under test: it keeps what the plugins publish,
// register and upload, and hands out whatever shared objects the test sets.

#ifndef AP_DAEMONS_MONITOR_TEST_MONITOR_H_
#define AP_DAEMONS_MONITOR_TEST_MONITOR_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/upload_type_url.h"

namespace base {
class Clock;
}  // namespace base

namespace quorvane {
namespace ap {

class MutableStationMap;

// An initialised station map for plugins under test: files in |directory|,
// expiry on |clock|, no file-system flushes, an empty ARP table.
std::unique_ptr<MutableStationMap> CreateTestStationMap(
    Monitor* monitor, const std::string& directory, base::Clock* clock);

class TestMonitor : public Monitor {
 public:
  struct Upload {
    std::string method;  // "RecordStructuredData" or "RecordOfflineData"
    std::string type_url;
    std::string serialized;
  };
  struct MetricPoint {
    std::string name;
    std::map<std::string, std::string> labels;
    stavro::Any value;
  };

  TestMonitor();
  ~TestMonitor() override;

  std::shared_ptr<dbus::Bus> bus() override { return bus_; }
  kestro::NetlinkManager* netlink_manager() override {
    return netlink_manager_;
  }
  KestroClient* kestro_client() override { return kestro_client_; }
  MutableStationMap* station_map() override { return station_map_; }
  metrics::MetricsLibraryInterface* metrics_library() override {
    return metrics_library_;
  }
  const DeviceConfiguration* configuration() override;
  const RuntimeState* runtime_state() override;
  MetricsProvider* metrics_provider() override { return metrics_provider_; }

  // Merged into zeq_state(); every call is kept in zeq_updates().
  void UpdateZeqState(const stavro::VariantDictionary& state) override;
  // A duplicate name fails the test.
  void RegisterZeqCommand(const std::string& name,
                          ZeqCommandHandler handler) override;
  void UnregisterZeqCommand(const std::string& name) override;
  // Each succeeds unless upload_result() is set to false.
  bool RecordMetric(const std::string& name,
                    const std::map<std::string, std::string>& labels,
                    const stavro::Any& value) override;
  bool RecordStructuredData(
      const std::string& type_url,
      const google::protobuf::MessageLite& message) override;
  bool RecordOfflineData(const std::string& type_url,
                         const google::protobuf::MessageLite& message) override;
  // On the current message loop.
  void PostDelayedTask(base::OnceClosure task, base::TimeDelta delay) override;

  // The shared objects handed out; none by default.
  void set_bus(std::shared_ptr<dbus::Bus> bus) { bus_ = std::move(bus); }
  void set_netlink_manager(kestro::NetlinkManager* manager) {
    netlink_manager_ = manager;
  }
  void set_kestro_client(KestroClient* client) { kestro_client_ = client; }
  void set_station_map(MutableStationMap* map) { station_map_ = map; }
  void set_metrics_library(metrics::MetricsLibraryInterface* library) {
    metrics_library_ = library;
  }
  void set_metrics_provider(MetricsProvider* provider) {
    metrics_provider_ = provider;
  }
  void SetConfiguration(const DeviceConfiguration& configuration);
  void SetRuntimeState(const RuntimeState& runtime_state);
  void set_upload_result(bool result) { upload_result_ = result; }

  const stavro::VariantDictionary& zeq_state() const { return zeq_state_; }
  const std::vector<stavro::VariantDictionary>& zeq_updates() const {
    return zeq_updates_;
  }
  const std::vector<Upload>& uploads() const { return uploads_; }
  const std::vector<MetricPoint>& metric_points() const {
    return metric_points_;
  }
  // The handler registered under |name|, or null.
  ZeqCommandHandler* FindZeqCommand(const std::string& name);

  // The messages of type T uploaded with |method|, in order; an upload of
  // another type URL, or one that does not parse, fails the test.
  template <typename T>
  std::vector<T> Uploaded(const std::string& method) const {
    std::vector<T> messages;
    for (const Upload& upload : uploads_) {
      EXPECT_EQ(upload.method, method);
      EXPECT_EQ(upload.type_url, UploadTypeUrl(T::descriptor()->full_name()));
      T message;
      EXPECT_TRUE(message.ParseFromString(upload.serialized));
      messages.push_back(message);
    }
    return messages;
  }

 private:
  bool RecordData(const std::string& method, const std::string& type_url,
                  const google::protobuf::MessageLite& message);

  std::shared_ptr<dbus::Bus> bus_;
  kestro::NetlinkManager* netlink_manager_ = nullptr;
  KestroClient* kestro_client_ = nullptr;
  MutableStationMap* station_map_ = nullptr;
  metrics::MetricsLibraryInterface* metrics_library_ = nullptr;
  MetricsProvider* metrics_provider_ = nullptr;
  std::unique_ptr<DeviceConfiguration> configuration_;
  std::unique_ptr<RuntimeState> runtime_state_;
  bool upload_result_ = true;

  stavro::VariantDictionary zeq_state_;
  std::vector<stavro::VariantDictionary> zeq_updates_;
  std::map<std::string, ZeqCommandHandler> zeq_commands_;
  std::vector<Upload> uploads_;
  std::vector<MetricPoint> metric_points_;
};

// A station map that never flushes the disk.
class NoDiskSync : public DiskSynchronizer {
 public:
  void Sync() override {}
};

// A traffic source that answers what the test sets.
class ScriptedMetricsProvider : public MetricsProvider {
 public:
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  void GetStationBytes(const StationBytesCallback& callback) override {
    callback(station_bytes);
  }
  uint64_t GetTotalBytes() override { return total; }
  bool IsSupported() override { return supported; }
  uint16_t GetBackhaulChangeCount() override { return 0; }
  bool GetBackhaulState(std::string*) override { return true; }
  bool SetBackhaulState(const std::string&) override { return true; }

  StationBytesMap station_bytes;
  uint64_t total = 0;
  bool supported = true;
  int starts = 0;
  int stops = 0;
};

// A cloud command handed to a handler as the cloud-registration daemon
// would: it keeps how the handler ended it ("Complete", "Complete with
// results", "Abort(code,message)", ...) and the results it was given.
class RecordingCommand : public org::salvetto::Tessaly::CommandProxyInterface {
 public:
  explicit RecordingCommand(const std::string& name,
                            stavro::VariantDictionary parameters = {});

  const std::string& name() const override { return name_; }
  const std::string& id() const override { return name_; }
  const std::string& state() const override { return name_; }
  const stavro::VariantDictionary& parameters() const override {
    return parameters_;
  }
  const stavro::VariantDictionary& progress() const override {
    return empty_;
  }
  const stavro::VariantDictionary& results() const override {
    return results_;
  }
  const std::string& origin() const override { return name_; }
  bool SetProgress(const stavro::VariantDictionary& progress,
                   stavro::ErrorPtr* error) override;
  // Fails, as the daemon would refuse it, while complete_fails is set.
  bool Complete(const stavro::VariantDictionary& results,
                stavro::ErrorPtr* error) override;
  bool Abort(const std::string& code, const std::string& message,
             stavro::ErrorPtr* error) override;
  bool SetError(const std::string& code, const std::string& message,
                stavro::ErrorPtr* error) override;
  bool Cancel(stavro::ErrorPtr* error) override;
  const dbus::ObjectPath& GetObjectPath() const override { return path_; }

  // Runs the handler |monitor| holds for this command's name; fails the
  // test when there is none.
  void RunOn(TestMonitor* monitor);

  std::vector<std::string> endings;
  bool complete_fails = false;

 private:
  std::string name_;
  stavro::VariantDictionary parameters_;
  stavro::VariantDictionary results_;
  stavro::VariantDictionary empty_;
  dbus::ObjectPath path_{"/command/1"};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_TEST_MONITOR_H_
