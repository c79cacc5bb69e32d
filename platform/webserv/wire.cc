#include "platform/webserv/wire.h"

#include "platform/dbus/message.h"

namespace webserv {

const char kRouterServiceName[] = "org.salvetto.ap.WebRouter";
const char kRouterPath[] = "/org/salvetto/ap/WebRouter";
const char kRouterInterface[] = "org.salvetto.ap.WebRouter";
const char kAddHandlerMethod[] = "AddHandler";
const char kRemoveHandlerMethod[] = "RemoveHandler";
const char kGetProtocolHandlersMethod[] = "GetProtocolHandlers";

const char kClientPath[] = "/org/salvetto/ap/WebRouter/Client";
const char kClientInterface[] = "org.salvetto.ap.WebRouter.Client";
const char kProcessRequestMethod[] = "ProcessRequest";
const char kOpenChannelMethod[] = "OpenChannel";

const char kHttp[] = "http";
const char kHttpGuest[] = "http-guest";
const char kHttpStationMode[] = "http-station-mode";

void AppendFieldList(dbus::MessageWriter* writer, const FieldList& fields) {
  dbus::MessageWriter array(nullptr);
  writer->OpenArray("(ss)", &array);
  for (const auto& field : fields) {
    dbus::MessageWriter entry(nullptr);
    array.OpenStruct(&entry);
    entry.AppendString(field.first);
    entry.AppendString(field.second);
    array.CloseContainer(&entry);
  }
  writer->CloseContainer(&array);
}

bool PopFieldList(dbus::MessageReader* reader, FieldList* fields) {
  if (reader->GetDataSignature() != "a(ss)") return false;
  dbus::MessageReader array(nullptr);
  if (!reader->PopArray(&array)) return false;
  fields->clear();
  while (array.HasMoreData()) {
    dbus::MessageReader entry(nullptr);
    std::string name, value;
    if (!array.PopStruct(&entry) || !entry.PopString(&name) ||
        !entry.PopString(&value)) {
      return false;
    }
    fields->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace webserv
