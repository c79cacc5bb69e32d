#include "testing/fakes/fake_nl80211.h"

#include <linux/nl80211.h>
#include <net/if.h>

#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace aptest {

namespace {

using kestro::ByteString;
using kestro::FakeNetlinkKernel;
using kestro::Nl80211Message;

ByteString Mac(uint8_t last) {
  const unsigned char bytes[] = {0x02, 0, 0, 0, 0, last};
  return ByteString(bytes, sizeof(bytes));
}

uint32_t InterfaceIndexOf(const Nl80211Message& message) {
  uint32_t index = 0;
  message.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                   &index);
  return index;
}

bool ParseMessage(const std::vector<uint8_t>& bytes, Nl80211Message* message) {
  return !bytes.empty() && message->InitFromPacket(ByteString(bytes));
}

}  // namespace

FakeNl80211::FakeNl80211(FakeHost* host) : Fake(host) {}

FakeNl80211::~FakeNl80211() = default;

bool FakeNl80211::Start(dbus::Bus* bus) {
  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(kControlPath));
  const std::pair<const char*, Handler> methods[] = {
      {"SetReplies", &FakeNl80211::HandleSetReplies},
      {"SetError", &FakeNl80211::HandleSetError},
      {"SetNoReply", &FakeNl80211::HandleSetNoReply},
      {"Unscript", &FakeNl80211::HandleUnscript},
      {"SetAvailable", &FakeNl80211::HandleSetAvailable},
      {"Broadcast", &FakeNl80211::HandleBroadcast},
  };
  for (const auto& [method, handler] : methods) {
    if (!control->ExportMethodAndBlock(
            kControlInterface, method,
            [this, handler = handler](
                dbus::MethodCall* call,
                dbus::ExportedObject::ResponseSender sender) {
              (this->*handler)(call, std::move(sender));
            })) {
      return false;
    }
  }
  kernel_.set_request_observer(
      [this](const Nl80211Message& request) { OnRequest(request); });
  kernel_.set_client_observer(
      [this](const std::string& event) { Record(event); });
  LoadDefaultScript();

  base::FilePath path = base::RootedPath(kSocketPath);
  if (!base::CreateDirectory(path.parent_path())) {
    LOG(ERROR) << "Cannot create " << path.parent_path();
    return false;
  }
  return kernel_.Listen(path.string());
}

void FakeNl80211::LoadDefaultScript() {
  // Edges in kHz; 0x10 marks a DFS rule.
  constexpr uint32_t kDfs = 0x10;
  SetScript(
      NL80211_CMD_GET_REG, 0,
      FakeNetlinkKernel::Response::Replies({FakeNetlinkKernel::MakeRegulatory(
          "US", NL80211_DFS_FCC,
          {{2402000, 2472000, 40000, 3000, 0},
           {5170000, 5250000, 80000, 2300, 0},
           {5250000, 5330000, 80000, 2300, kDfs},
           {5490000, 5730000, 160000, 2300, kDfs},
           {5735000, 5835000, 80000, 3000, 0}})}));

  struct Radio {
    const char* name;
    uint32_t type;
    uint32_t wiphy;
    uint32_t frequency_mhz;
  };
  const Radio radios[] = {
      {"wlan-2400mhz", NL80211_IFTYPE_AP, 0, 2412},
      {"wlan-5000mhz", NL80211_IFTYPE_AP, 1, 5745},
      {"mesh-2400mhz", NL80211_IFTYPE_MESH_POINT, 0, 2412},
      {"mesh-5000mhz", NL80211_IFTYPE_MESH_POINT, 1, 5745},
  };
  std::vector<Nl80211Message> interfaces;
  std::vector<uint32_t> indexes;
  uint32_t next_index = kFirstInterfaceIndex;
  for (const Radio& radio : radios) {
    FakeNetlinkKernel::Interface interface;
    interface.index = if_nametoindex(radio.name);
    if (interface.index == 0) interface.index = next_index;
    ++next_index;
    interface.name = radio.name;
    interface.wiphy = radio.wiphy;
    interface.type = radio.type;
    interface.mac = Mac(static_cast<uint8_t>(0xa0 + indexes.size()));
    interface.frequency_mhz = radio.frequency_mhz;
    Nl80211Message message = FakeNetlinkKernel::MakeInterface(interface);
    SetScript(NL80211_CMD_GET_INTERFACE, interface.index,
              FakeNetlinkKernel::Response::Replies({message}));
    interfaces.push_back(message);
    indexes.push_back(interface.index);
  }
  SetScript(NL80211_CMD_GET_INTERFACE, 0,
            FakeNetlinkKernel::Response::Replies(interfaces));

  // Two clients on the 5 GHz network (the laptop is the client in the
  // emulated node's lease file) and a sensor on the 2.4 GHz one, each
  // receiving right now (inactive time 0), so that a throughput test of
  // any of them sees it active.
  struct Client {
    size_t radio;  // Index in |indexes|.
    uint8_t mac;
    uint32_t connected_time_s;
    uint32_t packets;
    uint64_t bytes;
    int8_t signal_dbm;
    FakeNetlinkKernel::RateInfo rate;
  };
  const Client clients[] = {
      {1, 0x17, 3600, 61000, 48000000, -52, {4333, -1, 9, 1, true, 80}},
      {1, 0x21, 600, 12000, 9000000, -67, {1733, -1, 4, 1, false, 80}},
      {0, 0x2a, 86400, 900, 90000, -71, {722, 7, -1, -1, true, 20}},
  };
  std::map<uint32_t, std::vector<Nl80211Message>> stations;
  for (const Client& client : clients) {
    FakeNetlinkKernel::StationInfo info;
    info.connected_time_s = client.connected_time_s;
    info.rx_packets = client.packets / 2;
    info.tx_packets = client.packets;
    info.rx_bytes = client.bytes / 4;
    info.tx_bytes = client.bytes;
    info.signal_dbm = client.signal_dbm;
    info.signal_avg_dbm = client.signal_dbm - 1;
    info.wme = client.rate.vht_mcs >= 0;
    info.tx_rate = client.rate;
    info.rx_rate = client.rate;
    const uint32_t index = indexes[client.radio];
    stations[index].push_back(
        FakeNetlinkKernel::MakeStation(index, Mac(client.mac), info));
  }
  for (const auto& [index, replies] : stations) {
    SetScript(NL80211_CMD_GET_STATION, index,
              FakeNetlinkKernel::Response::Replies(replies));
  }
  for (uint8_t command :
       {NL80211_CMD_GET_STATION, NL80211_CMD_GET_MPATH, NL80211_CMD_GET_MPP}) {
    SetScript(command, 0, FakeNetlinkKernel::Response::Replies({}));
  }
  // What the monitor's background scan asks of every radio: the channel
  // survey (the radios measure nothing here) and the dwell on each other
  // channel, which the kernel grants with a cookie and ends by itself.
  SetScript(NL80211_CMD_GET_SURVEY, 0,
            FakeNetlinkKernel::Response::Replies({}));
  Nl80211Message dwell(NL80211_CMD_REMAIN_ON_CHANNEL);
  dwell.attributes()->SetU64AttributeValue(NL80211_ATTR_COOKIE, 1);
  SetScript(NL80211_CMD_REMAIN_ON_CHANNEL, 0,
            FakeNetlinkKernel::Response::Replies({dwell}));
}

void FakeNl80211::SetScript(uint8_t command, uint32_t interface_index,
                            FakeNetlinkKernel::Response response) {
  scripts_[{command, interface_index}] = std::move(response);
  kernel_.SetResponder(command, [this](const Nl80211Message& request) {
    return Respond(request);
  });
}

FakeNetlinkKernel::Response FakeNl80211::Respond(
    const Nl80211Message& request) {
  auto it = scripts_.find({request.command(), InterfaceIndexOf(request)});
  if (it == scripts_.end()) it = scripts_.find({request.command(), 0});
  if (it == scripts_.end())
    return FakeNetlinkKernel::Response::Error(EOPNOTSUPP);
  // A request for one station, as the kernel answers it: only that
  // station of the interface's list.
  ByteString station;
  if (request.command() == NL80211_CMD_GET_STATION && !request.is_dump() &&
      request.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                       &station)) {
    FakeNetlinkKernel::Response response = it->second;
    std::vector<Nl80211Message> matching;
    for (const Nl80211Message& reply : response.replies) {
      ByteString mac;
      if (reply.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                         &mac) &&
          mac.Equals(station)) {
        matching.push_back(reply);
      }
    }
    // A script without that station answers as scripted.
    if (!matching.empty()) response.replies = std::move(matching);
    return response;
  }
  return it->second;
}

void FakeNl80211::OnRequest(const Nl80211Message& request) {
  std::string line = request.command_string();
  if (uint32_t index = InterfaceIndexOf(request)) {
    line += " ifindex=" + std::to_string(index);
  }
  if (request.is_dump()) line += " dump";
  Record(line);
  Nl80211Message copy = request;
  ByteString bytes = copy.Encode(request.sequence_number());
  std::unique_ptr<dbus::Response> holder = dbus::Response::CreateEmpty();
  dbus::MessageWriter(holder.get())
      .AppendArrayOfBytes(bytes.GetConstData(), bytes.GetLength());
  host()->RecordMessage(name(), std::move(holder));
  // The record keeps them; the kernel need not.
  kernel_.ClearRequests();
}

void FakeNl80211::HandleSetReplies(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  uint8_t command = 0;
  uint32_t interface_index = 0;
  dbus::MessageReader array(nullptr);
  if (call->GetSignature() != "yuaay" || !reader.PopByte(&command) ||
      !reader.PopUint32(&interface_index) || !reader.PopArray(&array)) {
    sender(InvalidArgs(call, "Expected (y command, u ifindex, aay replies)"));
    return;
  }
  std::vector<Nl80211Message> replies;
  while (array.HasMoreData()) {
    std::vector<uint8_t> bytes;
    Nl80211Message reply;
    if (!array.PopArrayOfBytesAsVector(&bytes) ||
        !ParseMessage(bytes, &reply)) {
      sender(InvalidArgs(call, "A reply is no nl80211 message"));
      return;
    }
    replies.push_back(std::move(reply));
  }
  SetScript(command, interface_index,
            FakeNetlinkKernel::Response::Replies(std::move(replies)));
  sender(EmptyReply(call));
}

void FakeNl80211::HandleSetError(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  uint8_t command = 0;
  uint32_t interface_index = 0, error = 0;
  std::string text;
  if (!reader.PopByte(&command) || !reader.PopUint32(&interface_index) ||
      !reader.PopUint32(&error) || !reader.PopString(&text) || error == 0) {
    sender(InvalidArgs(call,
                       "Expected (y command, u ifindex, u errno > 0, s text)"));
    return;
  }
  SetScript(command, interface_index,
            FakeNetlinkKernel::Response::Error(error, text));
  sender(EmptyReply(call));
}

void FakeNl80211::HandleSetNoReply(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  uint8_t command = 0;
  uint32_t interface_index = 0;
  if (!reader.PopByte(&command) || !reader.PopUint32(&interface_index)) {
    sender(InvalidArgs(call, "Expected (y command, u ifindex)"));
    return;
  }
  SetScript(command, interface_index, FakeNetlinkKernel::Response::NoReply());
  sender(EmptyReply(call));
}

void FakeNl80211::HandleUnscript(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  uint8_t command = 0;
  uint32_t interface_index = 0;
  if (!reader.PopByte(&command) || !reader.PopUint32(&interface_index)) {
    sender(InvalidArgs(call, "Expected (y command, u ifindex)"));
    return;
  }
  scripts_.erase({command, interface_index});
  sender(EmptyReply(call));
}

void FakeNl80211::HandleSetAvailable(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  bool available = true;
  if (!reader.PopBool(&available)) {
    sender(InvalidArgs(call, "Expected (b available)"));
    return;
  }
  kernel_.set_nl80211_available(available);
  sender(EmptyReply(call));
}

void FakeNl80211::HandleBroadcast(dbus::MethodCall* call,
                                  dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string group;
  std::vector<uint8_t> bytes;
  Nl80211Message message;
  if (!reader.PopString(&group) || !reader.PopArrayOfBytesAsVector(&bytes) ||
      FakeNetlinkKernel::GroupId(group) == 0 ||
      !ParseMessage(bytes, &message)) {
    sender(InvalidArgs(call,
                       "Expected (s group, ay message): a known group and an "
                       "nl80211 message"));
    return;
  }
  kernel_.SendBroadcast(group, std::move(message));
  sender(EmptyReply(call));
}

}  // namespace aptest
