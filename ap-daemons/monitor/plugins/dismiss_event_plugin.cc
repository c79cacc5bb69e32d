#include "ap-daemons/monitor/plugins/dismiss_event_plugin.h"

#include <algorithm>

#include "ap-daemons/monitor/monitor.h"
#include "ap/common/tessaly_command_proxy.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kEventNameParameter[] = "_eventName";
constexpr char kTagParameter[] = "_tag";
constexpr char kDismissTagKey[] = "_dismissTag";

// The text parameter |name|; empty when it is missing or not a text.
std::string TextParameter(const stavro::VariantDictionary& parameters,
                          const std::string& name) {
  auto it = parameters.find(name);
  if (it == parameters.end()) return std::string();
  const std::string* text = it->second.GetPtr<std::string>();
  return text ? *text : std::string();
}

// A control character would break the one-line entry of the file: a line
// feed from the cloud must never become a key of its own.
bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

DismissEventPlugin::DismissEventPlugin()
    : DismissEventPlugin(base::RootedPath(kDismissedEventsPath).string()) {}

DismissEventPlugin::DismissEventPlugin(const std::string& path) : path_(path) {}

DismissEventPlugin::~DismissEventPlugin() = default;

void DismissEventPlugin::Start() {
  monitor()->RegisterZeqCommand(
      kCommandName,
      [this](org::salvetto::Tessaly::CommandProxyInterface* command) {
        OnDismissEvent(command);
      });
  // No file yet is the usual case, and no error.
  std::string tag;
  if (dismissed_events_.Load(path_) &&
      dismissed_events_.GetString(kNewFeaturesEvent, &tag)) {
    PublishDismissTag(kNewFeaturesEvent, tag);
  }
}

void DismissEventPlugin::Stop() {
  monitor()->UnregisterZeqCommand(kCommandName);
}

void DismissEventPlugin::OnDismissEvent(
    org::salvetto::Tessaly::CommandProxyInterface* command) {
  const std::string event_name =
      TextParameter(command->parameters(), kEventNameParameter);
  const std::string tag = TextParameter(command->parameters(), kTagParameter);
  if (event_name.empty() || tag.empty() || HasControlCharacter(tag)) {
    LOG(WARNING) << "Malformed command request";
    command->Abort("", "", nullptr);
    return;
  }
  if (event_name != kNewFeaturesEvent) {
    LOG(WARNING) << "Unknown Insights event name";
    command->Abort("", "", nullptr);
    return;
  }
  // Saved first: a dismissal the file does not hold would come back at the
  // next start, so the cloud must not be told it is done.
  stavro::KeyValueStore updated = dismissed_events_;
  updated.SetString(event_name, tag);
  if (!updated.Save(path_)) {
    LOG(WARNING) << "Error storing dismiss tag data";
    command->Abort("", "", nullptr);
    return;
  }
  dismissed_events_ = std::move(updated);
  PublishDismissTag(event_name, tag);
  command->Complete({}, nullptr);
}

void DismissEventPlugin::PublishDismissTag(const std::string& event_name,
                                           const std::string& tag) {
  stavro::VariantDictionary value{{kDismissTagKey, tag}};
  monitor()->UpdateZeqState({{"_apInsights." + event_name, value}});
}

}  // namespace ap
}  // namespace quorvane
