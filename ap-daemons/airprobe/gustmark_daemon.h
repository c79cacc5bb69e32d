// airprobe: measures how fast the access point sends to one wireless
// station (GetSpeeds) and sends test packets to a mesh peer (DirectSend)
// with the kernel's packet generator, one test at a time in the order the
// calls arrive; each call is answered when its test has ended.

#ifndef AP_DAEMONS_AIRPROBE_GUSTMARK_DAEMON_H_
#define AP_DAEMONS_AIRPROBE_GUSTMARK_DAEMON_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/airprobe/packet_generator.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_method_response.h"
#include "platform/stavro/dbus/dbus_object.h"

namespace kestro {
class NetlinkManager;
}  // namespace kestro

namespace quorvane {
namespace ap {

constexpr char kGustmarkServiceName[] = "org.salvetto.ap.Gustmark";
constexpr char kGustmarkObjectManagerPath[] = "/org/salvetto/ap/Gustmark";
constexpr char kGustmarkManagerPath[] = "/org/salvetto/ap/Gustmark/Manager";
constexpr char kGustmarkManagerInterface[] = "org.salvetto.ap.Gustmark.Manager";
// The error of a speed test that measured nothing.
constexpr char kGustmarkErrorDomain[] = "gustmark_daemon";
constexpr char kGustmarkErrorCode[] = "org.salvetto.ap.Gustmark";
constexpr char kGetSpeedsFailed[] = "GetSpeeds failed";
// The packet size of a speed test.
constexpr int32_t kSpeedTestPacketSize = 1420;

class GustmarkDaemon : public stavro::DBusServiceDaemon {
 public:
  GustmarkDaemon();
  GustmarkDaemon(const GustmarkDaemon&) = delete;
  GustmarkDaemon& operator=(const GustmarkDaemon&) = delete;
  ~GustmarkDaemon() override;

 protected:
  int OnInit() override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  using SpeedsResponse =
      stavro::dbus_utils::DBusMethodResponse<std::vector<int32_t>,
                                             std::vector<int32_t>>;
  using SendResponse = stavro::dbus_utils::DBusMethodResponse<>;

  void GetSpeeds(std::unique_ptr<SpeedsResponse> response,
                 const std::string& interface_name, const std::string& mac,
                 int32_t duration_ms, int32_t samples);
  void DirectSend(std::unique_ptr<SendResponse> response,
                  const std::string& interface_name, const std::string& mac,
                  int32_t duration_ms, int32_t packet_count,
                  int32_t packet_size);
  // Checks what both methods share into |test|; false, with the reason in
  // |error|, for a call that cannot start a test.
  static bool ParseTest(const std::string& interface_name,
                        const std::string& mac, int32_t duration_ms,
                        ThroughputTest* test, std::string* error);

  void AddTest(const ThroughputTest& test,
               PacketGenerator::CompletionCallback callback);
  void StartNextTest();
  // The running test has answered its call.
  void OnTestDone();

  struct PendingTest {
    std::unique_ptr<PacketGenerator> generator;
    PacketGenerator::CompletionCallback callback;
  };

  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;
  kestro::NetlinkManager* netlink_manager_ = nullptr;
  bool idle_ = true;
  std::deque<PendingTest> pending_tests_;
  std::unique_ptr<PacketGenerator> running_test_;

  base::WeakPtrFactory<GustmarkDaemon> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_AIRPROBE_GUSTMARK_DAEMON_H_
