// The station event service: records hostapd's connection events (and, when
// asked, its probe-request reports) of each radio interface as one pending
// harrowgate.proto.Event per interface, and hands each to the uploader one
// upload period after the first event of a batch. Stations are named by the
// monitor's salted station identifiers, never by their addresses.

#ifndef AP_DAEMONS_STEERLING_EVENT_UPLOADER_H_
#define AP_DAEMONS_STEERLING_EVENT_UPLOADER_H_

#include <stddef.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/monitor/parsers/hostapd_monitor.h"
#include "ap-daemons/steerling/event.pb.h"
#include "ap-daemons/steerling/service.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

class HostapdInterface;

// "name:value" split at the first colon; nullopt (logged) without one.
std::optional<std::pair<std::string, std::string>> ParseNameValue(
    const std::string& text);

// The text tables of event.proto's enumerations; unknown texts give 0.
harrowgate::proto::ClientEventInfo::ClientEventReason EventReasonFromText(
    const std::string& text);
harrowgate::proto::ClientEventInfo::SteeringReason SteeringReasonFromText(
    const std::string& text);
harrowgate::proto::WifiInterface WifiInterfaceFromName(const std::string& name);

class EventUploader : public Service {
 public:
  static constexpr char kName[] = "connectionEvents";
  // Entries one interface's batch may hold (connection events and probe
  // reports together); later ones are dropped and counted until the flush,
  // so that a flood of probe requests can neither grow memory without bound
  // nor make a message too large for the bus.
  static constexpr size_t kMaxEntriesPerEvent = 4000;

  // Hands one serialized message to the uploader; false on failure (logged
  // by the sender).
  using Recorder = std::function<bool(const std::string& type_url,
                                      const std::string& bytes)>;

  // |salt_directory| holds the monitor's salt file (default: the monitor's
  // directory under the filesystem root).
  explicit EventUploader(Recorder recorder,
                         const std::string& salt_directory = std::string());
  ~EventUploader() override;

  void Init(base::TimeDelta upload_period, HostapdInterface* hostapd);

  void OnFlagChanged(const std::string& name,
                     const std::string& value) override;
  void EventCallback(const std::string& interface_name, HostapdEventType type,
                     const std::string& mac,
                     const std::vector<std::string>& arguments);
  // Hands over every pending Event, 2.4 GHz interface first.
  void UploadEvents();

  bool connection_event_upload() const { return connection_event_upload_; }
  bool probe_req_event_upload() const { return probe_req_event_upload_; }
  // The pending Event of |interface_name|, or null.
  const harrowgate::proto::Event* pending(
      const std::string& interface_name) const;

 protected:
  void OnStart() override;
  void OnStop() override;

 private:
  struct Pending {
    std::unique_ptr<harrowgate::proto::Event> event;
    size_t dropped = 0;
  };

  // The interface's pending batch, created when there is none.
  Pending* GetEvent(const std::string& interface_name);
  void AddClientEventInfo(
      Pending* pending,
      harrowgate::proto::ClientEventInfo::ClientEventType type,
      const std::string& mac, const std::vector<std::string>& arguments);
  void SetEventField(harrowgate::proto::ClientEventInfo* entry,
                     const std::string& name, const std::string& value);
  void AddProbeRequest(Pending* pending, const std::string& mac,
                       const std::vector<std::string>& arguments);
  bool HasRoom(Pending* pending) const;
  // The identifier of a MAC text; false for a text that is no address or
  // when no salt can be read.
  bool StationId(const std::string& mac, std::string* station_id);

  Recorder recorder_;
  StationMap station_map_;
  std::map<std::string, Pending> events_;
  base::TimeDelta upload_period_ = base::TimeDelta::Seconds(300);
  base::OneShotTimer upload_timer_;
  bool connection_event_upload_ = true;
  bool probe_req_event_upload_ = false;

  base::WeakPtrFactory<EventUploader> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_STEERLING_EVENT_UPLOADER_H_
