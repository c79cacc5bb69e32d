#include "ap/common/dhcp_lease_monitor.h"

#include <utility>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

constexpr size_t kLeaseFieldCount = 6;
constexpr char kNoValue[] = "*";

std::string DefaultLeaseFile() {
  return base::RootedPath(DhcpLeaseMonitor::kLeaseFilePath).string();
}

}  // namespace

DhcpLeaseMonitor::DhcpLeaseMonitor(LeasesCallback callback)
    : DhcpLeaseMonitor(std::move(callback), DefaultLeaseFile()) {}

DhcpLeaseMonitor::DhcpLeaseMonitor(LeasesCallback callback,
                                   const std::string& lease_file)
    : callback_(std::move(callback)), lease_file_(lease_file) {
  file_monitor_ = std::make_unique<FileChangeMonitor>(
      lease_file_, base::BindWeak(weak_factory_.GetWeakPtr(),
                                  &DhcpLeaseMonitor::OnLeaseFileChanged));
  // The owner gets a first list even when the file never changes.
  initial_read_ = base::MessageLoop::current()->PostTask(base::BindWeak(
      weak_factory_.GetWeakPtr(), &DhcpLeaseMonitor::OnLeaseFileChanged));
}

DhcpLeaseMonitor::~DhcpLeaseMonitor() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop && initial_read_ != base::MessageLoop::kNullTaskId)
    loop->CancelTask(initial_read_);
}

// static
bool DhcpLeaseMonitor::GetLeases(std::vector<DhcpLeaseEntry>* leases,
                                 const std::string& lease_file) {
  std::string contents;
  if (!base::ReadFileToString(
          lease_file.empty() ? DefaultLeaseFile() : lease_file, &contents)) {
    return false;
  }
  return ParseLeases(contents, leases);
}

// static
bool DhcpLeaseMonitor::ParseLeases(const std::string& contents,
                                   std::vector<DhcpLeaseEntry>* leases) {
  bool clean = true;
  for (const std::string& line : base::SplitString(
           contents, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL)) {
    std::vector<std::string> fields = base::SplitString(
        line, " ", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
    // Lines of other shapes (IPv6 leases, the server's own identifier line,
    // empty lines) are not ours.
    if (fields.size() != kLeaseFieldCount) continue;

    DhcpLeaseEntry entry;
    if (!MacAddress::ParseFromString(fields[1], &entry.mac_address) ||
        !entry.ip_address.SetAddressFromString(fields[2])) {
      // Lease lines come from what LAN clients send: one bad line must not
      // hide the leases after it.
      LOG(WARNING) << "Skipping lease line that does not parse";
      clean = false;
      continue;
    }
    if (fields[3] != kNoValue) entry.hostname = fields[3];
    if (fields[5] != kNoValue) entry.dhcp_options = fields[5];
    leases->push_back(std::move(entry));
  }
  return clean;
}

void DhcpLeaseMonitor::OnLeaseFileChanged() {
  initial_read_ = base::MessageLoop::kNullTaskId;
  // An unreadable file gives an empty list, a parse stopped by a bad line the
  // leases before it: the owner always gets what could be read.
  std::vector<DhcpLeaseEntry> leases;
  GetLeases(&leases, lease_file_);
  // Restarting the timer drops the list of an earlier change in this burst.
  timer_.Start(kDeliveryDelay, [weak = weak_factory_.GetWeakPtr(),
                                leases = std::move(leases)]() {
    if (weak) weak->Deliver(leases);
  });
}

void DhcpLeaseMonitor::Deliver(const std::vector<DhcpLeaseEntry>& leases) {
  callback_(leases);
}

}  // namespace ap
}  // namespace quorvane
