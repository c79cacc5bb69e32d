#include "ap/hostapd/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "ap/proto/storage.pb.h"
#include "ap/vix/strings.h"

namespace quorvane {
namespace ap {
namespace hostapd {

namespace {

constexpr char kOk[] = "OK\n";
constexpr char kFail[] = "FAIL\n";

std::string ErrnoText(int error_number) {
  char buffer[128];
  return strerror_r(error_number, buffer, sizeof(buffer));
}

// Channel numbers of every band lie in 1..200; a centre outside that is
// not a channel, and its frequency would not fit an int.
constexpr int32_t kMaxChannelNumber = 200;

bool IsChannelNumber(int32_t number) {
  return number >= 1 && number <= kMaxChannelNumber;
}

// Base frequency of the band of channel |number|, or 0 when invalid.
int BandBase(int number) {
  if (number >= 1 && number <= 11) return 2407;
  if (number >= 36 && number <= 165) return 5000;
  return 0;
}

std::optional<int32_t> GetInt32(const std::map<std::string, std::string>& table,
                                const std::string& key) {
  auto it = table.find(key);
  if (it == table.end() || it->second.empty()) return std::nullopt;
  const std::string& text = it->second;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
      return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

// hostapd's secondary_channel <-> ht_capabilities <-> sec_channel_offset.
std::optional<Channel::HtCapabilities> HtFromOffset(int32_t offset) {
  switch (offset) {
    case -1:
      return Channel::HT_40_MINUS;
    case 0:
      return Channel::HT_20;
    case 1:
      return Channel::HT_40_PLUS;
  }
  return std::nullopt;
}
std::optional<int> OffsetFromHt(Channel::HtCapabilities ht) {
  switch (ht) {
    case Channel::HT_40_MINUS:
      return -1;
    case Channel::HT_20:
      return 0;
    case Channel::HT_40_PLUS:
      return 1;
    default:
      return std::nullopt;
  }
}

// hostapd's vht_oper_chwidth <-> vht_width <-> bandwidth (0: no VHT
// options).
std::optional<Channel::VhtWidth> WidthFromChwidth(int32_t chwidth) {
  switch (chwidth) {
    case 0:
      return Channel::WIDTH_20_OR_40_MHZ;
    case 1:
      return Channel::WIDTH_80_MHZ;
    case 2:
      return Channel::WIDTH_160_MHZ;
    case 3:
      return Channel::WIDTH_80_PLUS_80_MHZ;
  }
  return std::nullopt;
}
int BandwidthFromWidth(Channel::VhtWidth width) {
  switch (width) {
    case Channel::WIDTH_80_MHZ:
    case Channel::WIDTH_80_PLUS_80_MHZ:
      return 80;
    case Channel::WIDTH_160_MHZ:
      return 160;
    default:
      return 0;
  }
}

std::string Trim(const std::string& text) {
  const char* kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::pair<std::map<std::string, std::string>, vix::Error> ParseStatus(
    const std::string& reply) {
  std::map<std::string, std::string> table;
  const std::string text = Trim(reply);
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
      return {{},
              vix::Error("failed to parse status reply: " + vix::Quote(reply))};
    }
    table[line.substr(0, equals)] = line.substr(equals + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {std::move(table), vix::Error()};
}

Channel DecodeChannel(const std::map<std::string, std::string>& status) {
  Channel channel;
  if (auto number = GetInt32(status, "channel")) channel.set_number(*number);
  if (auto offset = GetInt32(status, "secondary_channel")) {
    if (auto ht = HtFromOffset(*offset)) channel.set_ht_capabilities(*ht);
  }
  auto ac = GetInt32(status, "ieee80211ac");
  if (ac && *ac == 1) {
    if (auto chwidth = GetInt32(status, "vht_oper_chwidth")) {
      if (auto width = WidthFromChwidth(*chwidth)) channel.set_vht_width(*width);
    }
    auto seg0 = GetInt32(status, "vht_oper_centr_freq_seg0_idx");
    if (seg0 && IsChannelNumber(*seg0)) {
      channel.set_vht_center_frequency_0(*seg0);
    }
    auto seg1 = GetInt32(status, "vht_oper_centr_freq_seg1_idx");
    if (seg1 && IsChannelNumber(*seg1)) {
      channel.set_vht_center_frequency_1(*seg1);
    }
  }
  return channel;
}

std::pair<std::string, vix::Error> GetSwitchCommand(const Channel& channel) {
  const int number = channel.number();
  const int base = BandBase(number);
  if (base == 0) {
    return {"", vix::Error("invalid channel number " + std::to_string(number))};
  }
  const int bandwidth = BandwidthFromWidth(channel.vht_width());
  for (int32_t center : {channel.vht_center_frequency_0(),
                         channel.vht_center_frequency_1()}) {
    if (bandwidth != 0 && center != 0 && !IsChannelNumber(center)) {
      return {"", vix::Error("invalid centre channel " +
                             std::to_string(center))};
    }
  }
  std::string command = "CHAN_SWITCH " + std::to_string(kSwitchBeaconCount) +
                        " " + std::to_string(base + 5 * number);
  if (auto offset = OffsetFromHt(channel.ht_capabilities()))
    command += " sec_channel_offset=" + std::to_string(*offset);
  if (bandwidth != 0) {
    command += " bandwidth=" + std::to_string(bandwidth);
    if (channel.vht_center_frequency_0() != 0) {
      command += " center_freq1=" +
                 std::to_string(base + 5 * channel.vht_center_frequency_0());
    }
    if (channel.vht_center_frequency_1() != 0) {
      command += " center_freq2=" +
                 std::to_string(base + 5 * channel.vht_center_frequency_1());
    }
    command += " ht vht";
  } else {
    command += " ht";
  }
  return {std::move(command), vix::Error()};
}

bool AreChannelsEffectivelyEqual(const Channel& a, const Channel& b) {
  return GetSwitchCommand(a).first == GetSwitchCommand(b).first;
}

std::string Client::RemotePath(const std::string& root,
                               const std::string& interface_name) {
  const std::string joined = root + "/" + interface_name;
  const bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string path = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += "/";
    path += parts[i];
  }
  return path.empty() ? "." : path;
}

Client::Client(std::string remote_root) : remote_root_(std::move(remote_root)) {}

Client::~Client() { CloseSocket(); }

vix::Error Client::Connect(const std::string& interface_name) {
  if (!interface_name_.empty())
    return vix::Error("already connected to " + interface_name_);
  interface_name_ = interface_name;

  const std::string remote = RemotePath(remote_root_, interface_name);
  const std::string local = std::to_string(getpid()) + ":" + interface_name;
  auto fail = [&](const std::string& step, int error_number) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    interface_name_.clear();
    return vix::Error("connecting to remote: dial unixgram " + remote + ": " +
                      step + ": " + ErrnoText(error_number));
  };
  sockaddr_un local_address{}, remote_address{};
  if (local.size() + 1 > sizeof(local_address.sun_path))
    return fail("bind", ENAMETOOLONG);
  if (remote.size() + 1 > sizeof(remote_address.sun_path))
    return fail("connect", ENAMETOOLONG);

  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail("socket", errno);
  // The local name lives in the abstract namespace: a leading zero byte.
  local_address.sun_family = AF_UNIX;
  std::memcpy(local_address.sun_path + 1, local.data(), local.size());
  socklen_t local_length = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + 1 + local.size());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local_address), local_length) < 0)
    return fail("bind", errno);
  remote_address.sun_family = AF_UNIX;
  std::memcpy(remote_address.sun_path, remote.c_str(), remote.size() + 1);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&remote_address),
              sizeof(remote_address)) < 0) {
    return fail("connect", errno);
  }

  closing_ = false;
  replies_ = vix::Queue<std::string>(0);
  reader_ = std::thread([this] { ReadReplies(); });

  if (vix::Error err = SendCommand("ATTACH")) {
    CloseSocket();
    interface_name_.clear();
    return vix::Error("attaching to remote: " + err);
  }
  return vix::Error();
}

vix::Error Client::Disconnect() {
  if (fd_ < 0) return vix::Error("not connected");
  SendCommand("DETACH");
  interface_name_.clear();
  CloseSocket();
  return vix::Error();
}

void Client::Close() {
  closing_ = true;
  // Wakes the reader, which then closes the queue; a command waiting for
  // its reply sees the queue closed.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  replies_.Close();
}

void Client::CloseSocket() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Client::ReadReplies() {
  std::vector<char> buffer(kReceiveBufferSize);
  while (true) {
    ssize_t length = recv(fd_, buffer.data(), buffer.size(), 0);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 || closing_) break;
    // Events of attached clients: "<level>text".
    if (length > 0 && buffer[0] == '<') continue;
    if (!replies_.Send(std::string(buffer.data(), length))) break;
  }
  replies_.Close();
}

vix::Error Client::Write(const std::string& command) {
  if (fd_ < 0) return vix::Error("not connected");
  while (send(fd_, command.data(), command.size(), MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    return vix::Error("write unixgram: " + ErrnoText(errno));
  }
  return vix::Error();
}

std::optional<std::string> Client::WaitReply(vix::Duration limit,
                                              bool* closed) {
  std::optional<std::string> reply;
  bool ok = false;
  *closed = false;
  if (vix::Select(vix::Recv(replies_, &reply, &ok), vix::Recv(vix::After(limit))) ==
      0) {
    *closed = !ok;
    return ok ? reply : std::nullopt;
  }
  return std::nullopt;
}

vix::Error Client::SendCommand(const std::string& command) {
  if (vix::Error err = Write(command))
    return vix::Error("sending command " + vix::Quote(command) + ": " + err);
  bool closed = false;
  std::optional<std::string> reply = WaitReply(kCommandTimeout, &closed);
  if (!reply && !closed) return vix::Error("timeout waiting for reply");
  const std::string text = reply.value_or("");
  if (text == kOk) return vix::Error();
  if (text == kFail)
    return vix::Error("command " + vix::Quote(command) + " failed");
  return vix::Error("unexpected reply " + vix::Quote(text));
}

std::pair<std::map<std::string, std::string>, vix::Error> Client::Status() {
  if (vix::Error err = Write("STATUS")) return {{}, err};
  bool closed = false;
  std::optional<std::string> reply = WaitReply(kCommandTimeout, &closed);
  if (!reply && !closed) return {{}, vix::Error("timeout waiting for reply")};
  return ParseStatus(reply.value_or(""));
}

std::pair<Channel, vix::Error> Client::GetChannel() {
  auto [status, err] = Status();
  if (err) return {Channel(), err};
  return {DecodeChannel(status), vix::Error()};
}

vix::Error Client::SetChannel(const Channel& channel) {
  auto [command, err] = GetSwitchCommand(channel);
  if (err) return vix::Error("generating switch command: " + err);
  return SendCommand(command);
}

std::pair<MeshState, vix::Error> Client::GetMeshState() {
  const std::string command = "STA-FIRST";
  if (vix::Error err = Write(command)) {
    return {kMeshRefused,
            vix::Error("sending command " + vix::Quote(command) + ": " + err)};
  }
  bool closed = false;
  std::optional<std::string> reply = WaitReply(kStationTimeout, &closed);
  // A connection that ended is no answer: an empty reply would read as "no
  // station".
  if (closed)
    return {kMeshRefused, vix::Error("connection closed waiting for reply")};
  if (!reply) return {kMeshRefused, vix::Error("timeout waiting for reply")};
  if (*reply == kFail) return {kMeshRefused, vix::Error()};
  if (reply->empty()) return {kMeshNoStation, vix::Error()};
  if (reply->find("[AUTH]") != std::string::npos)
    return {kMeshAuthenticated, vix::Error()};
  return {kMeshNotAuthenticated, vix::Error()};
}

}  // namespace hostapd
}  // namespace ap
}  // namespace quorvane
