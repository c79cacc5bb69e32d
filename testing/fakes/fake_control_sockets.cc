#include "testing/fakes/fake_control_sockets.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <utility>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"

namespace aptest {

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string InitialStatus(const std::string& interface_name) {
  if (interface_name.find("5000") != std::string::npos) {
    return "state=ENABLED\nfreq=5180\nchannel=36\nsecondary_channel=1\n"
           "ieee80211n=1\nieee80211ac=1\nvht_oper_chwidth=1\n"
           "vht_oper_centr_freq_seg0_idx=42\nvht_oper_centr_freq_seg1_idx=0\n";
  }
  return "state=ENABLED\nfreq=2412\nchannel=1\nsecondary_channel=0\n"
         "ieee80211n=1\nieee80211ac=0\n";
}

// The channel index of |frequency| MHz; 0 for none hostapd would take.
int ChannelOf(int frequency, int* base) {
  if (frequency >= 2412 && frequency <= 2462 && frequency % 5 == 2) {
    *base = 2407;
  } else if (frequency >= 5180 && frequency <= 5825 && frequency % 5 == 0) {
    *base = 5000;
  } else {
    return 0;
  }
  return (frequency - *base) / 5;
}

// The status after "CHAN_SWITCH <count> <freq> [options]"; false when
// hostapd would refuse it.
bool StatusAfterSwitch(const std::string& command, std::string* status) {
  std::istringstream words(command);
  std::string word;
  int count = -1, frequency = 0;
  words >> word >> count >> frequency;
  if (!words || count < 0) return false;
  int base = 0;
  int channel = ChannelOf(frequency, &base);
  if (channel == 0) return false;
  int offset = 0, bandwidth = 0, center1 = 0, center2 = 0;
  bool vht = false;
  while (words >> word) {
    size_t equals = word.find('=');
    std::string key = word.substr(0, equals);
    int value =
        equals == std::string::npos ? 0 : std::atoi(word.c_str() + equals + 1);
    if (key == "sec_channel_offset") {
      if (value < -1 || value > 1) return false;
      offset = value;
    } else if (key == "bandwidth") {
      bandwidth = value;
    } else if (key == "center_freq1") {
      center1 = value;
    } else if (key == "center_freq2") {
      center2 = value;
    } else if (key == "vht") {
      vht = true;
    } else if (key != "ht") {
      return false;
    }
  }
  std::string text = "state=ENABLED\nfreq=" + std::to_string(frequency) +
                     "\nchannel=" + std::to_string(channel) +
                     "\nsecondary_channel=" + std::to_string(offset) +
                     "\nieee80211n=1\n";
  if (vht && bandwidth > 0) {
    int chwidth = bandwidth == 160 ? 2 : center2 ? 3 : 1;
    text += "ieee80211ac=1\nvht_oper_chwidth=" + std::to_string(chwidth) +
            "\nvht_oper_centr_freq_seg0_idx=" +
            std::to_string(center1 ? (center1 - base) / 5 : 0) +
            "\nvht_oper_centr_freq_seg1_idx=" +
            std::to_string(center2 ? (center2 - base) / 5 : 0) + "\n";
  } else {
    text += "ieee80211ac=0\n";
  }
  *status = text;
  return true;
}

}  // namespace

FakeControlSockets::FakeControlSockets(FakeHost* host, std::string name,
                                       std::string directory,
                                       std::vector<std::string> interfaces)
    : Fake(host), name_(std::move(name)), directory_(std::move(directory)) {
  for (const std::string& interface_name : interfaces)
    sockets_[interface_name].status = InitialStatus(interface_name);
}

FakeControlSockets::~FakeControlSockets() {
  std::vector<std::string> names;
  for (const auto& [interface_name, socket] : sockets_)
    names.push_back(interface_name);
  for (const std::string& interface_name : names) Remove(interface_name);
}

bool FakeControlSockets::Start(dbus::Bus* bus) {
  const base::FilePath directory = base::RootedPath(directory_);
  if (!base::CreateDirectory(directory)) return false;
  for (auto& [interface_name, socket] : sockets_) {
    socket.path = (directory / interface_name).string();
    if (!Open(interface_name)) return false;
  }
  if (!bus) return true;
  std::string object_name = name_;
  for (char& c : object_name) {
    if (c == '-') c = '_';
  }
  dbus::ExportedObject* control = bus->GetExportedObject(
      dbus::ObjectPath(kControlPathPrefix + object_name));
  for (const char* method : {"Send", "Vanish", "Appear"}) {
    if (!control->ExportMethodAndBlock(
            kControlInterface, method,
            [this](dbus::MethodCall* call,
                   dbus::ExportedObject::ResponseSender sender) {
              HandleControl(call, std::move(sender));
            })) {
      return false;
    }
  }
  return true;
}

bool FakeControlSockets::Open(const std::string& interface_name) {
  Socket& socket = sockets_[interface_name];
  if (socket.fd >= 0) return true;
  unlink(socket.path.c_str());
  sockaddr_un address{};
  if (socket.path.size() + 1 > sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.path.c_str(), socket.path.size() + 1);
  socket.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket.fd < 0) return false;
  if (bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) <
      0) {
    close(socket.fd);
    socket.fd = -1;
    return false;
  }
  const std::string name = interface_name;
  socket.watch = base::MessageLoop::current()->WatchFileDescriptor(
      socket.fd, true, base::MessageLoop::kRead,
      [this, name] { OnReadable(name); });
  return true;
}

void FakeControlSockets::Remove(const std::string& interface_name) {
  auto it = sockets_.find(interface_name);
  if (it == sockets_.end()) return;
  Socket& socket = it->second;
  if (socket.watch != base::MessageLoop::kNullWatchId &&
      base::MessageLoop::current()) {
    base::MessageLoop::current()->CancelWatch(socket.watch);
  }
  socket.watch = base::MessageLoop::kNullWatchId;
  // Closed before the name goes, as a daemon that stops does: the file's
  // inode is then gone at once, which is what watchers of the file see.
  if (socket.fd >= 0) {
    close(socket.fd);
    unlink(socket.path.c_str());
  }
  socket.fd = -1;
  socket.attached.clear();
}

bool FakeControlSockets::SendToAttached(const std::string& interface_name,
                                        const std::string& datagram) {
  auto it = sockets_.find(interface_name);
  if (it == sockets_.end() || it->second.fd < 0) return false;
  const std::vector<std::string> attached = it->second.attached;
  for (const std::string& address : attached)
    SendTo(interface_name, address, datagram);
  return true;
}

bool FakeControlSockets::Vanish(const std::string& interface_name) {
  if (!sockets_.count(interface_name)) return false;
  Remove(interface_name);
  return true;
}

bool FakeControlSockets::Appear(const std::string& interface_name) {
  return sockets_.count(interface_name) && Open(interface_name);
}

size_t FakeControlSockets::AttachedCount(
    const std::string& interface_name) const {
  auto it = sockets_.find(interface_name);
  return it == sockets_.end() ? 0 : it->second.attached.size();
}

void FakeControlSockets::HandleControl(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string interface_name, datagram;
  bool ok = reader.PopString(&interface_name);
  const std::string method = call->GetMember();
  Record("control " + method + " " + interface_name);
  if (ok && method == "Send") {
    ok = reader.PopString(&datagram) &&
         SendToAttached(interface_name, Unescape(datagram));
  } else if (ok && method == "Vanish") {
    ok = Vanish(interface_name);
  } else if (ok && method == "Appear") {
    ok = Appear(interface_name);
  }
  if (!ok) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, "org.quorvane.ap.Testing.Error.Failed",
        method + " failed for " + interface_name));
    return;
  }
  sender(dbus::Response::FromMethodCall(call));
}

void FakeControlSockets::SendTo(const std::string& interface_name,
                                const std::string& address,
                                const std::string& datagram) {
  auto it = sockets_.find(interface_name);
  if (it == sockets_.end() || it->second.fd < 0) return;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  size_t length = std::min(address.size(), sizeof(to.sun_path));
  std::memcpy(to.sun_path, address.data(), length);
  sendto(it->second.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
         reinterpret_cast<sockaddr*>(&to),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

void FakeControlSockets::OnReadable(const std::string& interface_name) {
  auto it = sockets_.find(interface_name);
  if (it == sockets_.end() || it->second.fd < 0) return;
  char buffer[4096];
  sockaddr_un from{};
  socklen_t from_length = sizeof(from);
  ssize_t length = recvfrom(it->second.fd, buffer, sizeof(buffer), 0,
                            reinterpret_cast<sockaddr*>(&from), &from_length);
  if (length < 0) return;
  const std::string command(buffer, length);
  const std::string sender(from.sun_path,
                           from_length > offsetof(sockaddr_un, sun_path)
                               ? from_length - offsetof(sockaddr_un, sun_path)
                               : 0);
  Record(interface_name + " " + command);

  const std::string word = command.substr(0, command.find(' '));
  std::string action = host()->TakeScript(name_, word, interface_name);
  if (action == "noreply") return;
  if (action == "vanish") {
    Remove(interface_name);
    return;
  }
  if (action.rfind("reply:", 0) == 0) {
    SendTo(interface_name, sender, Unescape(action.substr(6)));
    return;
  }
  if (action.rfind("event:", 0) == 0)
    SendTo(interface_name, sender, "<3>" + Unescape(action.substr(6)));
  std::string reply;
  if (!Answer(interface_name, command, sender, &reply)) return;
  if (action.rfind("delay:", 0) == 0) {
    base::MessageLoop::current()->PostDelayedTask(
        [this, interface_name, sender, reply] {
          SendTo(interface_name, sender, reply);
        },
        base::TimeDelta::Milliseconds(std::atoi(action.c_str() + 6)));
    return;
  }
  SendTo(interface_name, sender, reply);
}

bool FakeControlSockets::Answer(const std::string& interface_name,
                                const std::string& command,
                                const std::string& sender, std::string* reply) {
  Socket& socket = sockets_[interface_name];
  const std::string word = command.substr(0, command.find(' '));
  if (command == "ATTACH") {
    // A client that attaches again from the same address gets each event
    // once.
    bool known = false;
    for (const std::string& address : socket.attached)
      known |= address == sender;
    if (!known) socket.attached.push_back(sender);
    *reply = "OK\n";
  } else if (command == "DETACH") {
    for (auto it = socket.attached.begin(); it != socket.attached.end(); ++it) {
      if (*it == sender) {
        socket.attached.erase(it);
        break;
      }
    }
    *reply = "OK\n";
  } else if (command == "STATUS") {
    std::string fixed = GetValue("STATUS:" + interface_name, "");
    *reply = fixed.empty() ? socket.status : Unescape(fixed);
  } else if (word == "CHAN_SWITCH") {
    *reply = StatusAfterSwitch(command, &socket.status) ? "OK\n" : "FAIL\n";
  } else if (command == "STA-FIRST") {
    *reply = Unescape(GetValue("STA-FIRST:" + interface_name, ""));
  } else if (command == "PING") {
    *reply = "PONG\n";
  } else {
    *reply = "UNKNOWN COMMAND\n";
  }
  return true;
}

}  // namespace aptest
