// The cloud state a daemon publishes through the cloud-registration
// daemon's UpdateState: an a{sv} whose keys are trait and key names joined
// by a dot ("_apState._stations"). The keys go out in the order they were
// first set, so the cloud and its readers see one stable order.

#ifndef AP_COMMON_CLOUD_STATE_H_
#define AP_COMMON_CLOUD_STATE_H_

#include <string>
#include <utility>
#include <vector>

#include "platform/stavro/any.h"

namespace dbus {
class MessageWriter;
}  // namespace dbus

namespace quorvane {
namespace ap {

class CloudState {
 public:
  using Entry = std::pair<std::string, stavro::Any>;

  CloudState() = default;

  // Sets |key|; a key already set keeps its place and takes the new value.
  void Set(const std::string& key, stavro::Any value);
  // The value of |key|, null when it is not set.
  const stavro::Any* Find(const std::string& key) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Appends the whole state as one a{sv}. Every value must be of a type a
  // D-Bus variant can carry.
  void AppendToWriter(dbus::MessageWriter* writer) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_CLOUD_STATE_H_
