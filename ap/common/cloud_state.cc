#include "ap/common/cloud_state.h"

#include "platform/dbus/message.h"
#include "platform/stavro/dbus/data_serialization.h"

namespace quorvane {
namespace ap {

void CloudState::Set(const std::string& key, stavro::Any value) {
  // A push holds a few dozen keys at most; a scan beats keeping an index.
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

const stavro::Any* CloudState::Find(const std::string& key) const {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void CloudState::AppendToWriter(dbus::MessageWriter* writer) const {
  dbus::MessageWriter array(nullptr);
  writer->OpenArray("{sv}", &array);
  for (const Entry& entry : entries_) {
    dbus::MessageWriter dict_entry(nullptr);
    array.OpenDictEntry(&dict_entry);
    dict_entry.AppendString(entry.first);
    stavro::dbus_utils::AppendValueToWriterAsVariant(&dict_entry, entry.second);
    array.CloseContainer(&dict_entry);
  }
  writer->CloseContainer(&array);
}

}  // namespace ap
}  // namespace quorvane
