#include "ap/nameward/dhcp.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "ap/dbus/watch.h"
#include "ap/dns/dns.h"
#include "ap/syslog/log.h"
#include "ap/vix/strings.h"
#include "platform/base/filesystem_root.h"

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsHardwareAddress(const std::string& text) {
  // Six to twenty hex octets separated by colons or dashes.
  if (text.size() < 17 || (text.size() + 1) % 3 != 0) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2) {
      if (text[i] != ':' && text[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

// The name with "lan" appended unless it already ends in it.
std::string AddSuffix(std::string_view name) {
  if (name.empty()) return std::string();
  const size_t dot = name.rfind('.');
  std::string_view last =
      dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::string out = Lower(name);
  if (Lower(last) != kLanLabel) out += std::string(".") + kLanLabel;
  return out;
}

bool ModificationTime(const std::string& path, timespec* out, vix::Error* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *err = vix::Error(path + ": " + strerror(errno));
    return false;
  }
  *out = st.st_mtim;
  return true;
}

}  // namespace

std::string CanonicalAddress(std::string_view text) {
  const std::string copy(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof(out));
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    return inet_ntop(AF_INET6, &v6, out, sizeof(out));
  }
  return std::string();
}

std::optional<std::string> CheckMapping(const std::string& host_name,
                                        const std::string& address,
                                        const std::string& mac) {
  if (!IsHardwareAddress(mac))
    SLOG_LIMITED() << "Error parsing MAC: " << vix::Quote(mac);
  dns::Name name;
  std::string error;
  const std::string lower = Lower(host_name);
  if (!dns::NameFromString(lower, &name, &error)) {
    SLOG_LIMITED() << "Error parsing hostname: " << error;
    return std::nullopt;
  }
  if (name.labels.empty()) {
    SLOG_LIMITED() << "Hostname was empty.";
    return std::nullopt;
  }
  if (address.empty()) {
    SLOG_LIMITED() << "IP in lease was nil.";
    return std::nullopt;
  }
  if (name.labels.size() == 2 && name.labels[1] == kLanLabel) {
    return dns::NameToString(name);
  }
  if (name.labels.size() == 1) {
    return std::string(name.labels[0]) + "." + kLanLabel;
  }
  SLOG_LIMITED() << "Invalid hostname. Too many labels: "
                 << vix::Quote(host_name);
  return std::nullopt;
}

LeaseTable ParseLeaseFile(std::string_view content) {
  LeaseTable parsed;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
      const size_t space = line.find(' ', from);
      fields.emplace_back(line.substr(from, space == std::string_view::npos
                                                ? std::string_view::npos
                                                : space - from));
      if (space == std::string_view::npos) break;
      from = space + 1;
    }
    if (fields.size() <= 3) continue;
    const std::string mac = Lower(fields[1]);
    const std::string address = CanonicalAddress(fields[2]);
    std::optional<std::string> name = CheckMapping(fields[3], address, mac);
    if (name) parsed[mac] = {*name, address};
  }
  return parsed;
}

Monitor::Monitor(std::string lease_file)
    : lease_file_(lease_file.empty() ? base::RootedPath(kLeaseFile).string()
                                     : std::move(lease_file)) {}

Monitor::~Monitor() { Shutdown(); }

vix::Error Monitor::Start(std::shared_ptr<bus::Connection> connection) {
  const std::pair<const char*, bool> signals[] = {
      {kLeaseAddedSignal, false},
      {kLeaseUpdatedSignal, false},
      {kLeaseDeletedSignal, true},
  };
  for (const auto& [signal_name, deletes] : signals) {
    auto [queue, err] =
        connection ? bus::WatchSignal(connection, signal_name, kDnsmasqService)
                   : bus::WatchSignal(signal_name, kDnsmasqService);
    if (err)
      SLOG_FATAL() << "Watching for DHCP lease signal: " << err.message();
    vix::Queue<bool> stop(1);
    shutdown_.push_back(stop);
    watchers_.Add(1);
    const std::string expected = signal_name;
    const bool is_delete = deletes;
    vix::Queue<bus::Signal> incoming = queue;
    vix::StartTask([this, incoming, stop, expected, is_delete] {
      for (;;) {
        std::optional<bus::Signal> signal;
        std::optional<bool> stopped;
        const int which = vix::Select(vix::Recv(incoming, &signal),
                                      vix::Recv(stop, &stopped));
        if (which == 1 || !signal) break;
        if (signal->body.size() < 3) {
          SLOG() << "Unexpected signal body: " << bus::ToString(signal->body);
          continue;
        }
        if (signal->name != expected) {
          SLOG() << "Unexpected signal name: " << signal->name;
          continue;
        }
        const std::string address = CanonicalAddress(signal->body[0].text());
        const std::string mac = Lower(signal->body[1].text());
        std::optional<std::string> name =
            CheckMapping(signal->body[2].text(), address, mac);
        if (!name) continue;
        if (is_delete) {
          DeleteLanEntry(*name, address, mac);
        } else {
          ModifyLanEntry(*name, address, mac);
        }
      }
      watchers_.Done();
    });
  }
  return ReadLeaseFile(lease_file_);
}

void Monitor::Shutdown() {
  for (const vix::Queue<bool>& stop : shutdown_) stop.TrySend(true);
  watchers_.Wait();
  shutdown_.clear();
}

void Monitor::ModifySpecialEntry(const std::string& name,
                                 const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(special_mu_);
  const std::string key = Lower(name);
  // The old address of the name no longer answers to it in reverse.
  auto old = special_.find(key);
  if (old != special_.end() && old->second != address) {
    auto reverse = reverse_special_.find(old->second);
    if (reverse != reverse_special_.end() && reverse->second == key) {
      reverse_special_.erase(reverse);
    }
  }
  special_[key] = address;
  reverse_special_[address] = key;
}

void Monitor::DeleteSpecialEntry(const std::string& name,
                                 const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(special_mu_);
  special_.erase(Lower(name));
  reverse_special_.erase(address);
}

std::optional<std::string> Monitor::GetIp(std::string_view name) const {
  // Names are case-insensitive; the tables hold them in lower case.
  const std::string key = Lower(name);
  {
    std::shared_lock<std::shared_mutex> lock(special_mu_);
    auto it = special_.find(key);
    if (it != special_.end()) return it->second;
  }
  const std::string full = AddSuffix(key);
  std::shared_lock<std::shared_mutex> lock(lease_mu_);
  auto it = forward_.find(full);
  if (it == forward_.end()) return std::nullopt;
  return it->second.first;
}

std::optional<std::string> Monitor::GetName(const std::string& address) const {
  {
    std::shared_lock<std::shared_mutex> lock(special_mu_);
    auto it = reverse_special_.find(address);
    if (it != reverse_special_.end()) return it->second;
  }
  std::shared_lock<std::shared_mutex> lock(lease_mu_);
  auto it = reverse_.find(address);
  if (it == reverse_.end()) return std::nullopt;
  return it->second.first;
}

void Monitor::ModifyLanEntry(const std::string& name,
                             const std::string& address,
                             const std::string& mac) {
  std::unique_lock<std::shared_mutex> lock(lease_mu_);
  ModifyLocked(name, address, mac);
}

void Monitor::ModifyLocked(const std::string& name, const std::string& address,
                           const std::string& mac) {
  const std::string full = AddSuffix(name);
  // Whatever shares the name, the address or the MAC goes first, so the
  // three tables keep agreeing.
  if (auto it = forward_.find(full); it != forward_.end()) {
    reverse_.erase(it->second.first);
    mac_.erase(it->second.second);
    forward_.erase(it);
  }
  if (auto it = reverse_.find(address); it != reverse_.end()) {
    forward_.erase(it->second.first);
    mac_.erase(it->second.second);
    reverse_.erase(it);
  }
  if (auto it = mac_.find(mac); it != mac_.end()) {
    forward_.erase(it->second.first);
    reverse_.erase(it->second.second);
    mac_.erase(it);
  }
  forward_[full] = {address, mac};
  reverse_[address] = {full, mac};
  mac_[mac] = {full, address};
}

void Monitor::DeleteLanEntry(const std::string& name,
                             const std::string& address,
                             const std::string& mac) {
  const std::string full = AddSuffix(name);
  std::unique_lock<std::shared_mutex> lock(lease_mu_);
  auto forward = forward_.find(full);
  auto reverse = reverse_.find(address);
  auto by_mac = mac_.find(mac);
  const bool matches =
      forward != forward_.end() && forward->second.first == address &&
      forward->second.second == mac &&
      (reverse == reverse_.end() ||
       (reverse->second.first == full && reverse->second.second == mac)) &&
      (by_mac == mac_.end() ||
       (by_mac->second.first == full && by_mac->second.second == address));
  if (!matches) {
    SLOG() << "Invalid deletion of DHCP entry.";
    return;
  }
  forward_.erase(forward);
  if (reverse != reverse_.end()) reverse_.erase(reverse);
  if (by_mac != mac_.end()) mac_.erase(by_mac);
}

vix::Error Monitor::ReadLeaseFile(const std::string& path) {
  for (;;) {
    timespec before;
    vix::Error err;
    if (!ModificationTime(path, &before, &err)) {
      if (errno == ENOENT) return vix::Error();
      return err;
    }
    std::string content;
    {
      FILE* file = fopen(path.c_str(), "re");
      if (!file) return vix::Error(path + ": " + strerror(errno));
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        content.append(buffer, n);
      }
      const bool failed = ferror(file);
      fclose(file);
      if (failed) return vix::Error(path + ": read error");
    }
    const LeaseTable parsed = ParseLeaseFile(content);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::unique_lock<std::shared_mutex> lock(lease_mu_);
    timespec after;
    if (!ModificationTime(path, &after, &err)) return err;
    if (after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec) {
      continue;
    }
    for (const auto& [mac, entry] : parsed) {
      ModifyLocked(entry.first, entry.second, mac);
    }
    return vix::Error();
  }
}

size_t Monitor::lease_count() const {
  std::shared_lock<std::shared_mutex> lock(lease_mu_);
  return forward_.size();
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
