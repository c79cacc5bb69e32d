// Takes one radio off its channel to listen, in turn, on each frequency of a
// fixed list for a fixed time (a dwell), with an optional rest between
// dwells, through nl80211 remain-on-channel requests. The driver's channel
// surveys of those frequencies fill up meanwhile; the owner reads them when
// the sequence has finished.

#ifndef AP_DAEMONS_MONITOR_PARSERS_DWELL_SEQUENCE_H_
#define AP_DAEMONS_MONITOR_PARSERS_DWELL_SEQUENCE_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/kestro/netlink_manager.h"

namespace quorvane {
namespace ap {

class DwellSequence {
 public:
  // Completion statuses.
  static constexpr int kStatusDone = 0;  // ran to its end (or had no work)
  static constexpr int kStatusNotStarted = 2;  // no manager, or still busy

  using CompletionCallback = std::function<void(int status)>;

  // |frequencies| in MHz, in order, duplicates kept.
  DwellSequence(const std::string& interface_name,
                const std::vector<uint32_t>& frequencies,
                base::TimeDelta dwell_time, base::TimeDelta rest_time);
  DwellSequence(const DwellSequence&) = delete;
  DwellSequence& operator=(const DwellSequence&) = delete;
  ~DwellSequence();

  // Registers for the kernel's end-of-dwell notifications; setting the same
  // manager again does nothing. |manager| must outlive the sequence.
  void SetNetlinkManager(kestro::NetlinkManager* manager);

  // Dwells on every frequency but |skip_frequency| (0 for none) and then
  // calls |callback| once. Refused (status 2 at once) while a dwell of the
  // running sequence is younger than five dwell times.
  void Start(const CompletionCallback& callback, uint32_t skip_frequency);

  uint32_t dwell_frequency() const { return dwell_frequency_; }

 private:
  static void DefaultCompletionHandler(int status);

  void DwellNext();
  void Dwell();
  void OnDwellStarted(const kestro::Nl80211Message& reply);
  void OnDwellAuxiliaryMessage(
      kestro::NetlinkManager::AuxiliaryMessageType type,
      const kestro::NetlinkMessage* message);
  void OnNetlinkMessage(const kestro::NetlinkMessage& message);
  void OnDwellComplete(const kestro::Nl80211Message& message);
  void Finish(int status);

  const std::string interface_name_;
  kestro::NetlinkManager* netlink_manager_ = nullptr;
  CompletionCallback completion_callback_;
  const std::vector<uint32_t> frequencies_;
  const base::TimeDelta dwell_time_;
  const base::TimeDelta rest_time_;
  base::OneShotTimer timer_;
  uint32_t dwell_frequency_ = 0;
  size_t next_frequency_ = 0;
  uint32_t skip_frequency_ = 0;
  uint64_t cookie_ = 0;
  base::Time busy_until_;
  kestro::NetlinkMessageHandler cancel_handler_;

  base::WeakPtrFactory<DwellSequence> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_DWELL_SEQUENCE_H_
