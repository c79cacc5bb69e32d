#include "ap-daemons/airprobe/gustmark_daemon.h"

#include <net/if.h>

#include <utility>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

namespace {

// Samples closer than this measure the timer more than the radio; a
// sampling interval that rounds to nothing would spin the loop.
constexpr int64_t kMinSampleIntervalMs = 10;
// Enough for a test of many minutes; the samples are kept until it ends.
constexpr int32_t kMaxSamples = 10000;
// Tests waiting behind the running one; calls beyond are answered at once.
constexpr size_t kMaxPendingTests = 8;

// The result of a test that could not start.
const std::vector<int32_t> kNoThroughput = {0};
const std::vector<int32_t> kNoState = {TransferSampler::kUnknownState};

template <typename Response>
void ReplyInvalidArgs(Response* response, const std::string& message) {
  response->ReplyWithError(stavro::errors::kDBusDomain,
                           stavro::dbus_utils::kDBusErrorInvalidArgs, message);
}

// A name the kernel could give an interface: it becomes a file name under
// the packet generator's directory, so nothing that leaves that directory.
bool IsInterfaceName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." &&
         name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

GustmarkDaemon::GustmarkDaemon()
    : stavro::DBusServiceDaemon(kGustmarkServiceName,
                                kGustmarkObjectManagerPath) {}

GustmarkDaemon::~GustmarkDaemon() = default;

int GustmarkDaemon::OnInit() {
  LOG(INFO) << "Starting gustmark daemon";
  const int result = stavro::DBusServiceDaemon::OnInit();
  if (result != 0) return result;

  netlink_manager_ = kestro::NetlinkManager::GetInstance();
  CHECK(netlink_manager_) << "Unable to create NetlinkManager";
  // Without it every speed test ends without station data; direct sends
  // still run.
  Nl80211Manager::StartNetlinkManager(netlink_manager_);
  return 0;
}

void GustmarkDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager_.get(), bus_, dbus::ObjectPath(kGustmarkManagerPath));
  stavro::dbus_utils::DBusInterface* itf =
      dbus_object_->AddOrGetInterface(kGustmarkManagerInterface);
  itf->AddMethodHandler("GetSpeeds", this, &GustmarkDaemon::GetSpeeds);
  itf->AddMethodHandler("DirectSend", this, &GustmarkDaemon::DirectSend);
  dbus_object_->RegisterAsync(
      sequencer->GetHandler("Gustmark.Manager.RegisterAsync() failed.", true));
}

// static
bool GustmarkDaemon::ParseTest(const std::string& interface_name,
                               const std::string& mac, int32_t duration_ms,
                               ThroughputTest* test, std::string* error) {
  if (!IsInterfaceName(interface_name)) {
    *error = "Invalid interface name \"" + interface_name + "\"";
    return false;
  }
  if (!MacAddress::ParseFromString(mac, &test->station)) {
    *error = "Invalid MAC address \"" + mac + "\"";
    return false;
  }
  if (duration_ms <= 0) {
    *error = "Duration must be positive: " + std::to_string(duration_ms);
    return false;
  }
  test->interface_name = interface_name;
  test->duration = base::TimeDelta::Milliseconds(duration_ms);
  return true;
}

void GustmarkDaemon::GetSpeeds(std::unique_ptr<SpeedsResponse> response,
                               const std::string& interface_name,
                               const std::string& mac, int32_t duration_ms,
                               int32_t samples) {
  ThroughputTest test;
  std::string error;
  if (!ParseTest(interface_name, mac, duration_ms, &test, &error)) {
    ReplyInvalidArgs(response.get(), error);
    return;
  }
  // One sample measures nothing and gets the failed reply of any test that
  // took too few; none at all is no test.
  if (samples <= 0) {
    ReplyInvalidArgs(response.get(),
                     "Samples must be positive: " + std::to_string(samples));
    return;
  }
  if (samples > kMaxSamples || duration_ms / samples < kMinSampleIntervalMs) {
    ReplyInvalidArgs(response.get(),
                     "Samples must be at most " + std::to_string(kMaxSamples) +
                         " and " + std::to_string(kMinSampleIntervalMs) +
                         " ms apart: " + std::to_string(samples) + " in " +
                         std::to_string(duration_ms) + " ms");
    return;
  }
  if (pending_tests_.size() >= kMaxPendingTests) {
    LOG_LIMITED(WARNING) << "Too many tests waiting; refusing a speed test";
    response->ReplyWithError(kGustmarkErrorDomain, kGustmarkErrorCode,
                             kGetSpeedsFailed);
    return;
  }
  test.kind = ThroughputTest::kSpeedTest;
  test.samples = samples;
  test.packet_count = 0;
  test.packet_size = kSpeedTestPacketSize;

  base::WeakPtr<GustmarkDaemon> weak = weak_factory_.GetWeakPtr();
  std::shared_ptr<SpeedsResponse> shared(std::move(response));
  AddTest(test, [weak, shared](const std::vector<int32_t>& throughputs,
                               const std::vector<int32_t>& states) {
    if (throughputs.empty() || states.empty()) {
      shared->ReplyWithError(kGustmarkErrorDomain, kGustmarkErrorCode,
                             kGetSpeedsFailed);
    } else {
      shared->Return(throughputs, states);
    }
    if (weak) weak->OnTestDone();
  });
}

void GustmarkDaemon::DirectSend(std::unique_ptr<SendResponse> response,
                                const std::string& interface_name,
                                const std::string& mac, int32_t duration_ms,
                                int32_t packet_count, int32_t packet_size) {
  ThroughputTest test;
  std::string error;
  if (!ParseTest(interface_name, mac, duration_ms, &test, &error)) {
    ReplyInvalidArgs(response.get(), error);
    return;
  }
  // A size of 0 reaches the generator, which refuses to start: the caller
  // gets its empty reply at once.
  if (packet_count <= 0 || packet_size < 0) {
    ReplyInvalidArgs(response.get(),
                     "Packet count must be positive and size not negative: " +
                         std::to_string(packet_count) + ", " +
                         std::to_string(packet_size));
    return;
  }
  if (pending_tests_.size() >= kMaxPendingTests) {
    // A direct send is answered the same whatever became of it.
    LOG_LIMITED(WARNING) << "Too many tests waiting; refusing a direct send";
    response->Return();
    return;
  }
  test.kind = ThroughputTest::kDirectSend;
  test.packet_count = packet_count;
  test.packet_size = packet_size;

  base::WeakPtr<GustmarkDaemon> weak = weak_factory_.GetWeakPtr();
  std::shared_ptr<SendResponse> shared(std::move(response));
  AddTest(test, [weak, shared](const std::vector<int32_t>&,
                               const std::vector<int32_t>&) {
    shared->Return();
    if (weak) weak->OnTestDone();
  });
}

void GustmarkDaemon::AddTest(const ThroughputTest& test,
                             PacketGenerator::CompletionCallback callback) {
  pending_tests_.push_back(
      {std::make_unique<PacketGenerator>(netlink_manager_, test),
       std::move(callback)});
  if (idle_) StartNextTest();
}

void GustmarkDaemon::StartNextTest() {
  if (pending_tests_.empty()) return;
  idle_ = false;
  PendingTest test = std::move(pending_tests_.front());
  pending_tests_.pop_front();
  running_test_ = std::move(test.generator);
  if (!running_test_->Run(test.callback)) {
    // Answered from the loop, so that a queue of tests that all fail to
    // start does not nest.
    base::MessageLoop::current()->PostTask(
        [callback = std::move(test.callback)] {
          callback(kNoThroughput, kNoState);
        });
  }
}

void GustmarkDaemon::OnTestDone() {
  idle_ = true;
  running_test_.reset();
  StartNextTest();
}

}  // namespace ap
}  // namespace quorvane
