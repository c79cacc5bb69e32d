#include "ap-daemons/monitor/parsers/dwell_sequence.h"

#include <errno.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <limits>

#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/kestro/netlink_message.h"

namespace quorvane {
namespace ap {

namespace {

using kestro::NetlinkManager;
using kestro::Nl80211Message;

base::Time Now() { return base::MessageLoop::current()->clock()->Now(); }

// |time| + |factor| × |delta|, held at the largest time instead of
// overflowing.
base::Time SaturatedAdd(base::Time time, int factor, base::TimeDelta delta) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t us = delta.InMicroseconds();
  const int64_t base_us = time.SinceUnixEpoch().InMicroseconds();
  int64_t span = 0;
  if (us > 0 && us > kMax / factor) {
    span = kMax;
  } else {
    span = us * factor;
  }
  if (span > 0 && base_us > kMax - span) {
    return base::Time::UnixEpoch() + base::TimeDelta::Microseconds(kMax);
  }
  return time + base::TimeDelta::Microseconds(span);
}

}  // namespace

DwellSequence::DwellSequence(const std::string& interface_name,
                             const std::vector<uint32_t>& frequencies,
                             base::TimeDelta dwell_time,
                             base::TimeDelta rest_time)
    : interface_name_(interface_name),
      completion_callback_(&DwellSequence::DefaultCompletionHandler),
      frequencies_(frequencies),
      dwell_time_(dwell_time),
      rest_time_(rest_time),
      busy_until_(Now()) {
  cancel_handler_ = kestro::NetlinkMessageHandler(base::BindWeak(
      weak_factory_.GetWeakPtr(), &DwellSequence::OnNetlinkMessage));
}

DwellSequence::~DwellSequence() {
  if (netlink_manager_)
    netlink_manager_->RemoveBroadcastHandler(cancel_handler_);
}

void DwellSequence::SetNetlinkManager(kestro::NetlinkManager* manager) {
  if (manager == netlink_manager_) return;
  VLOG(2) << "dwell sequence for " << interface_name_
          << " netlink manager being set";
  if (netlink_manager_)
    netlink_manager_->RemoveBroadcastHandler(cancel_handler_);
  netlink_manager_ = manager;
  if (netlink_manager_) netlink_manager_->AddBroadcastHandler(cancel_handler_);
}

// static
void DwellSequence::DefaultCompletionHandler(int status) {
  LOG(ERROR) << "DwellSequence default handler invoked. status=" << status;
}

void DwellSequence::Start(const CompletionCallback& callback,
                          uint32_t skip_frequency) {
  if (!netlink_manager_) {
    LOG(WARNING) << "Trying to start a dwell without a valid netlink manager"
                 << " on " << interface_name_;
    callback(kStatusNotStarted);
    return;
  }
  if (Now() < busy_until_) {
    LOG(WARNING) << "Trying to start a second concurrent DwellSequence";
    callback(kStatusNotStarted);
    return;
  }
  // A sequence whose end notification never came is abandoned here: its
  // completion is replaced and its pending rest dropped.
  timer_.Stop();
  completion_callback_ = callback;
  skip_frequency_ = skip_frequency;
  next_frequency_ = 0;
  if (frequencies_.empty()) {
    VLOG(1) << "DwellSequence is empty";
    Finish(kStatusDone);
    return;
  }
  DwellNext();
}

void DwellSequence::DwellNext() {
  const bool first = next_frequency_ == 0;
  while (next_frequency_ < frequencies_.size() &&
         frequencies_[next_frequency_] == skip_frequency_) {
    ++next_frequency_;
  }
  if (next_frequency_ >= frequencies_.size()) {
    Finish(kStatusDone);
    return;
  }
  dwell_frequency_ = frequencies_[next_frequency_];
  ++next_frequency_;
  cookie_ = 0;
  busy_until_ = SaturatedAdd(Now(), 5, dwell_time_);
  if (first || rest_time_ < base::TimeDelta::Milliseconds(1)) {
    Dwell();
    return;
  }
  if (skip_frequency_ != 0) {
    VLOG(2) << "Dwell(" << interface_name_ << ") on " << dwell_frequency_
            << " deferred for " << rest_time_.InMilliseconds() << "ms";
  }
  timer_.Start(rest_time_, base::BindWeak(weak_factory_.GetWeakPtr(),
                                          &DwellSequence::Dwell));
}

void DwellSequence::Dwell() {
  const uint32_t interface_index = if_nametoindex(interface_name_.c_str());
  VLOG(2) << " Dwell(" << interface_name_ << ") on " << dwell_frequency_
          << " for " << dwell_time_.InMilliseconds() << "ms";
  Nl80211Message dwell_command(NL80211_CMD_REMAIN_ON_CHANNEL);
  CHECK(dwell_command.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                         interface_index))
      << "dwell_command.attributes()->SetU32AttributeValue( "
         "NL80211_ATTR_IFINDEX, interface_index)";
  CHECK(dwell_command.attributes()->SetU32AttributeValue(
      NL80211_ATTR_WIPHY_FREQ, dwell_frequency_))
      << "dwell_command.attributes()->SetU32AttributeValue( "
         "NL80211_ATTR_WIPHY_FREQ, dwell_frequency_)";
  CHECK(dwell_command.attributes()->SetU32AttributeValue(
      NL80211_ATTR_DURATION,
      static_cast<uint32_t>(dwell_time_.InMilliseconds())))
      << "dwell_command.attributes()->SetU32AttributeValue( "
         "NL80211_ATTR_DURATION, dwell_time_.InMilliseconds())";
  netlink_manager_->SendNl80211Message(
      &dwell_command,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &DwellSequence::OnDwellStarted),
      &NetlinkManager::OnAckDoNothing,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &DwellSequence::OnDwellAuxiliaryMessage));
}

void DwellSequence::OnDwellStarted(const Nl80211Message& reply) {
  uint64_t cookie = 0;
  if (!reply.const_attributes()->GetU64AttributeValue(NL80211_ATTR_COOKIE,
                                                      &cookie)) {
    LOG(ERROR) << "Unable to extract dwell cookie attribute";
    return;
  }
  cookie_ = cookie;
}

void DwellSequence::OnDwellAuxiliaryMessage(
    NetlinkManager::AuxiliaryMessageType type,
    const kestro::NetlinkMessage* message) {
  if (type == NetlinkManager::kErrorFromKernel && message &&
      message->message_type() == kestro::ErrorAckMessage::kMessageType) {
    const auto* error = static_cast<const kestro::ErrorAckMessage*>(message);
    if (error->error() != EINVAL) {
      LOG(WARNING) << "Netlink dwell error on " << interface_name_ << ": "
                   << error->ToString();
    }
    DwellNext();
    return;
  }
  VLOG(1) << " Dwell(" << interface_name_ << ") deferred for "
          << rest_time_.InMilliseconds() << "ms";
  timer_.Start(rest_time_, base::BindWeak(weak_factory_.GetWeakPtr(),
                                          &DwellSequence::DwellNext));
}

void DwellSequence::OnNetlinkMessage(const kestro::NetlinkMessage& message) {
  if (message.message_type() != Nl80211Message::GetMessageType()) return;
  const auto* nl80211 = dynamic_cast<const Nl80211Message*>(&message);
  if (!nl80211 || nl80211->command() != NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL) {
    return;
  }
  OnDwellComplete(*nl80211);
}

void DwellSequence::OnDwellComplete(const Nl80211Message& message) {
  uint64_t cookie = 0;
  if (!message.const_attributes()->GetU64AttributeValue(NL80211_ATTR_COOKIE,
                                                        &cookie) ||
      cookie != cookie_) {
    return;
  }
  // Between sequences the cookie is 0 and so is no dwell of ours.
  if (dwell_frequency_ == 0) return;
  if (skip_frequency_ != 0) {
    LOG(INFO) << "Dwell(" << interface_name_ << ") on " << dwell_frequency_
              << " complete";
  }
  DwellNext();
}

void DwellSequence::Finish(int status) {
  dwell_frequency_ = 0;
  cookie_ = 0;
  busy_until_ = Now();
  CompletionCallback callback = std::move(completion_callback_);
  completion_callback_ = &DwellSequence::DefaultCompletionHandler;
  callback(status);
}

}  // namespace ap
}  // namespace quorvane
