// Scripts the fake nl80211 kernel as the device's radios for the scan
// report's tests: interface data, channel surveys (counters the test sets),
// remain-on-channel requests that end after their duration with the
// kernel's notification, and scans whose results are announced after a
// trigger. Everything the radios were asked is kept.

#ifndef AP_DAEMONS_MONITOR_PARSERS_FAKE_RADIOS_H_
#define AP_DAEMONS_MONITOR_PARSERS_FAKE_RADIOS_H_

#include <errno.h>
#include <linux/nl80211.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/test_message_loop.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

class FakeRadios {
 public:
  using Survey = kestro::FakeNetlinkKernel::Survey;
  static constexpr uint64_t kAbsent = Survey::kAbsent;

  // A survey with its noise and the four times of a channel.
  static Survey SurveyOf(uint32_t frequency, int8_t noise, uint64_t time,
                         uint64_t busy, uint64_t rx, uint64_t tx) {
    Survey survey;
    survey.frequency_mhz = frequency;
    survey.noise_dbm = noise;
    survey.time_ms = time;
    survey.busy_ms = busy;
    survey.rx_ms = rx;
    survey.tx_ms = tx;
    return survey;
  }

  // One radio: its interface data and the surveys a dump gives.
  struct Radio : kestro::FakeNetlinkKernel::Interface {
    std::vector<Survey> surveys;
  };
  struct Dwell {
    uint32_t interface_index;
    uint32_t frequency_mhz;
    uint32_t duration_ms;
    base::Time time;
  };

  FakeRadios(kestro::FakeNetlinkKernel* kernel, base::TestMessageLoop* loop)
      : kernel_(kernel), loop_(loop) {
    using Response = kestro::FakeNetlinkKernel::Response;
    using kestro::Nl80211Message;
    kernel_->SetResponder(
        NL80211_CMD_GET_INTERFACE, [this](const Nl80211Message& request) {
          auto it = radios_.find(Index(request));
          if (it == radios_.end()) return Response::Error(ENODEV);
          kestro::FakeNetlinkKernel::Interface interface = it->second;
          interface.index = it->first;
          return Response::Replies(
              {kestro::FakeNetlinkKernel::MakeInterface(interface)});
        });
    kernel_->SetResponder(
        NL80211_CMD_GET_SURVEY, [this](const Nl80211Message& request) {
          ++survey_dumps_;
          auto it = radios_.find(Index(request));
          if (it == radios_.end()) return Response::Error(ENODEV);
          std::vector<Nl80211Message> replies;
          for (const Survey& survey : it->second.surveys) {
            replies.push_back(
                kestro::FakeNetlinkKernel::MakeSurvey(it->first, survey));
          }
          return Response::Replies(replies);
        });
    kernel_->SetResponder(
        NL80211_CMD_REMAIN_ON_CHANNEL, [this](const Nl80211Message& request) {
          Dwell dwell{Index(request), 0, 0, loop_->Now()};
          request.const_attributes()->GetU32AttributeValue(
              NL80211_ATTR_WIPHY_FREQ, &dwell.frequency_mhz);
          request.const_attributes()->GetU32AttributeValue(
              NL80211_ATTR_DURATION, &dwell.duration_ms);
          dwells_.push_back(dwell);
          auto error = dwell_errors_.find(dwell.frequency_mhz);
          if (error != dwell_errors_.end()) {
            return Response::Error(error->second);
          }
          if (silent_frequencies_.count(dwell.frequency_mhz)) {
            return Response::NoReply();
          }
          const uint64_t cookie = ++last_cookie_;
          if (end_dwells_) {
            const uint32_t index = dwell.interface_index;
            loop_->PostDelayedTask(
                [this, index, cookie]() { EndDwell(index, cookie); },
                base::TimeDelta::Milliseconds(dwell.duration_ms));
          }
          Nl80211Message reply(NL80211_CMD_REMAIN_ON_CHANNEL);
          reply.attributes()->SetU64AttributeValue(NL80211_ATTR_COOKIE, cookie);
          return Response::Replies({reply});
        });
    kernel_->SetResponder(
        NL80211_CMD_TRIGGER_SCAN, [this](const Nl80211Message& request) {
          const uint32_t index = Index(request);
          ++scan_triggers_;
          if (scans_end_) {
            loop_->PostDelayedTask([this, index]() { AnnounceScan(index); },
                                   base::TimeDelta::Seconds(3));
          }
          return Response::Replies({});
        });
    kernel_->SetResponder(NL80211_CMD_GET_SCAN, [this](const Nl80211Message&) {
      return Response::Replies(scan_results_);
    });
  }

  Radio& radio(uint32_t interface_index) { return radios_[interface_index]; }

  // Sets the survey of |frequency| on the radio, replacing any earlier one.
  void SetSurvey(uint32_t interface_index, const Survey& survey) {
    auto& surveys = radios_[interface_index].surveys;
    for (Survey& s : surveys) {
      if (s.frequency_mhz == survey.frequency_mhz) {
        s = survey;
        return;
      }
    }
    surveys.push_back(survey);
  }

  void set_scan_results(std::vector<kestro::Nl80211Message> results) {
    scan_results_ = std::move(results);
  }
  // Whether a trigger is followed, 3 s later, by the results announcement.
  void set_scans_end(bool end) { scans_end_ = end; }
  // Whether each dwell ends by itself after its duration.
  void set_end_dwells(bool end) { end_dwells_ = end; }
  void FailDwell(uint32_t frequency, uint32_t error) {
    dwell_errors_[frequency] = error;
  }
  void SilenceDwell(uint32_t frequency) {
    silent_frequencies_.insert(frequency);
  }

  // The kernel's announcements.
  void EndDwell(uint32_t interface_index, uint64_t cookie) {
    kestro::Nl80211Message event(NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL);
    event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                             interface_index);
    event.attributes()->SetU64AttributeValue(NL80211_ATTR_COOKIE, cookie);
    kernel_->SendBroadcast(kestro::NetlinkManager::kEventTypeMlme, event);
  }
  void AnnounceScan(uint32_t interface_index) {
    kestro::Nl80211Message event(NL80211_CMD_NEW_SCAN_RESULTS);
    event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                             interface_index);
    kernel_->SendBroadcast(kestro::NetlinkManager::kEventTypeScan, event);
  }

  const std::vector<Dwell>& dwells() const { return dwells_; }
  void ClearDwells() { dwells_.clear(); }
  std::vector<uint32_t> DwellFrequencies(uint32_t interface_index) const {
    std::vector<uint32_t> frequencies;
    for (const Dwell& d : dwells_) {
      if (d.interface_index == interface_index) {
        frequencies.push_back(d.frequency_mhz);
      }
    }
    return frequencies;
  }
  uint64_t last_cookie() const { return last_cookie_; }
  int scan_triggers() const { return scan_triggers_; }
  int survey_dumps() const { return survey_dumps_; }

 private:
  static uint32_t Index(const kestro::Nl80211Message& request) {
    uint32_t index = 0;
    request.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                     &index);
    return index;
  }

  kestro::FakeNetlinkKernel* kernel_;
  base::TestMessageLoop* loop_;
  std::map<uint32_t, Radio> radios_;
  std::vector<Dwell> dwells_;
  std::map<uint32_t, uint32_t> dwell_errors_;
  std::set<uint32_t> silent_frequencies_;
  std::vector<kestro::Nl80211Message> scan_results_;
  uint64_t last_cookie_ = 0;
  bool end_dwells_ = true;
  bool scans_end_ = true;
  int scan_triggers_ = 0;
  int survey_dumps_ = 0;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_FAKE_RADIOS_H_
