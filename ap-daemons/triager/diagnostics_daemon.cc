#include "ap-daemons/triager/diagnostics_daemon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "ap-daemons/triager/report_stream.h"
#include "ap/common/dbus_pipe.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/free_memory.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/scoped_dbus_error.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kCrashSignalInterface[] = "org.salvetto.CrashReporter";
constexpr char kCrashSignalPath[] = "/";
constexpr char kCrashSignalMember[] = "UserCrash";
// Crash reports hold what a report holds: only root reads them.
constexpr mode_t kCrashDirectoryMode = 0700;
constexpr mode_t kCrashReportMode = 0600;
constexpr char kCrashMatchRule[] =
    "type='signal',interface='org.salvetto.CrashReporter',path='/',"
    "member='UserCrash'";
constexpr base::TimeDelta kFileSystemInterval = base::TimeDelta::Hours(12);
constexpr base::TimeDelta kProcessMetricsInterval =
    base::TimeDelta::Seconds(60);
constexpr char kTemporaryPath[] = "/tmp/";

// Reports start at most this often; calls in between wait for the next.
// A client asking again and again, from as many addresses as it likes,
// keeps the node at one report per few seconds rather than a full core,
// and a reader that comes meanwhile waits no longer than this besides.
constexpr base::TimeDelta kReportSpacing = base::TimeDelta::Seconds(5);
// The mesh children are among the LAN's clients.
constexpr char kLanBridge[] = "br-lan";

// An IPv4 subnet, in host order.
struct Subnet {
  uint32_t network;
  uint32_t mask;
};

uint32_t HostOrder(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// The subnets of the IPv4 addresses |interface| holds now.
std::vector<Subnet> InterfaceSubnets(const char* interface) {
  std::vector<Subnet> subnets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    PLOG(WARNING) << "Failed to list the interfaces' addresses";
    return subnets;
  }
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
        !entry->ifa_netmask || strcmp(entry->ifa_name, interface) != 0) {
      continue;
    }
    const uint32_t mask = HostOrder(entry->ifa_netmask);
    subnets.push_back({HostOrder(entry->ifa_addr) & mask, mask});
  }
  freeifaddrs(list);
  return subnets;
}

bool InSubnets(const kestro::IPAddress& address,
               const std::vector<Subnet>& subnets) {
  if (address.family() != kestro::IPAddress::kFamilyIPv4 ||
      address.address().GetLength() != 4) {
    return false;
  }
  const uint8_t* bytes = address.address().GetConstData();
  const uint32_t ip = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                      (uint32_t{bytes[2]} << 8) | bytes[3];
  for (const Subnet& subnet : subnets) {
    if ((ip & subnet.mask) == subnet.network) return true;
  }
  return false;
}

std::string CrashReportPath(int slot) {
  return base::RootedPath(kCrashReportDirectory).string() +
         base::StringPrintf("/%d.gz", slot);
}

}  // namespace

// One report as it is collected, and every GetReport call that came while
// it was: they all get it.
struct DiagnosticsDaemon::ReportRequest {
  struct Reader {
    std::unique_ptr<GetReportResponse> response;
    stavro::StreamPtr output_stream;
  };
  DiagnosticReport report;
  std::vector<Reader> readers;
};

DiagnosticsDaemon::DiagnosticsDaemon(metrics::MetricsLibraryInterface* metrics)
    : stavro::DBusServiceDaemon(kDiagnosticsServiceName,
                                kDiagnosticsObjectManagerPath),
      metrics_library_(metrics),
      process_memory_metrics_(metrics, base::RootedPath("/proc").string()) {}

DiagnosticsDaemon::~DiagnosticsDaemon() = default;

int DiagnosticsDaemon::OnInit() {
  LOG(INFO) << "Starting diagnostics daemon";
  const int result = stavro::DBusServiceDaemon::OnInit();
  if (result != 0) return result;
  file_system_timer_.Start(kFileSystemInterval,
                           [this] { RunFileSystemDiagnostics(); });
  filter_added_ = dbus_connection_add_filter(
      bus_->connection(), &DiagnosticsDaemon::HandleCrashSignalThunk, this,
      nullptr);
  dbus::ScopedDBusError error;
  if (!bus_->AddMatch(kCrashMatchRule, &error)) {
    LOG(WARNING) << "Failed to watch for crash notifications: "
                 << error.message();
  }
  process_metrics_timer_.Start(kProcessMetricsInterval, [this] {
    process_memory_metrics_.SendMetrics();
  });
  // The directory comes with the image; a looser one than ours is
  // tightened, so that no report already in it stays readable.
  const std::string directory =
      base::RootedPath(kCrashReportDirectory).string();
  struct stat st;
  if (stat(directory.c_str(), &st) == 0 &&
      (st.st_mode & 07777) != kCrashDirectoryMode &&
      chmod(directory.c_str(), kCrashDirectoryMode) != 0) {
    PLOG(WARNING) << "Failed to restrict " << directory;
  }
  return 0;
}

void DiagnosticsDaemon::OnShutdown(int* exit_code) {
  if (filter_added_) {
    dbus_connection_remove_filter(
        bus_->connection(), &DiagnosticsDaemon::HandleCrashSignalThunk, this);
    filter_added_ = false;
    bus_->RemoveMatch(kCrashMatchRule);
  }
  stavro::DBusServiceDaemon::OnShutdown(exit_code);
}

void DiagnosticsDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager_.get(), bus_, dbus::ObjectPath(kDiagnosticsManagerPath));
  dbus_object_->AddOrGetInterface(kDiagnosticsManagerInterface)
      ->AddMethodHandler("GetReport", this, &DiagnosticsDaemon::GetReport);
  dbus_object_->RegisterAsync(sequencer->GetHandler(
      "Diagnostics.Manager.RegisterAsync() failed.", true));
  configuration_monitor_ = std::make_unique<ConfigurationMonitor>(bus_);
}

void DiagnosticsDaemon::GetReport(std::unique_ptr<GetReportResponse> response,
                                  const dbus::FileDescriptor& fd) {
  stavro::ErrorPtr error;
  stavro::StreamPtr output_stream = DBusPipe::GetWritableStream(fd, &error);
  if (!output_stream) {
    response->ReplyWithError(error.get());
    return;
  }
  ReportRequest::Reader reader{std::move(response), std::move(output_stream)};
  // A report runs every tool and asks every child: callers that come while
  // one is being collected share it rather than start another, so that a
  // client asking again and again costs no more than one report at a time,
  // and everyone else asking meanwhile is served.
  if (collecting_) {
    collecting_->readers.push_back(std::move(reader));
    return;
  }
  // Nor does it start one report after another: those who ask within a few
  // seconds of the last start share the next, collected after their call.
  if (next_) {
    next_->readers.push_back(std::move(reader));
    return;
  }
  auto request = std::make_unique<ReportRequest>();
  request->readers.push_back(std::move(reader));
  const base::TimeTicks now = base::MessageLoop::current()->NowTicks();
  if (now < next_collection_) {
    next_ = std::move(request);
    next_timer_.Start(next_collection_ - now, [this] {
      if (next_) CollectReport(std::move(next_));
    });
    return;
  }
  CollectReport(std::move(request));
}

void DiagnosticsDaemon::CollectReport(std::unique_ptr<ReportRequest> request) {
  collecting_ = request.get();
  next_collection_ = base::MessageLoop::current()->NowTicks() + kReportSpacing;

  std::vector<DhcpLeaseEntry> leases;
  std::set<std::string> addresses;
  if (DhcpLeaseMonitor::GetLeases(&leases)) {
    // The lease file holds the guest network's clients too; they are no
    // node of ours, and what they would answer must not reach the report.
    const std::vector<Subnet> lan = InterfaceSubnets(kLanBridge);
    if (lan.empty() && !leases.empty()) {
      LOG_LIMITED(WARNING) << kLanBridge << " has no IPv4 address: no child "
                           << "is asked for its report";
    }
    for (const DhcpLeaseEntry& lease : leases) {
      if (InSubnets(lease.ip_address, lan)) {
        addresses.insert(lease.ip_address.ToString());
      }
    }
  } else {
    LOG(WARNING) << "Failed to retrieve current DHCP leases";
  }
  LOG(INFO) << "Fetching reports from " << addresses.size() << " children";

  DiagnosticReport* report = &request->report;
  // The fetch owns the request from here; the generate callback runs first.
  auto shared_request =
      std::make_shared<std::unique_ptr<ReportRequest>>(std::move(request));
  report_fetcher_.FetchReports(
      addresses, [this, report] { GenerateLocalReport(report); },
      [this, shared_request](const ReportFetcher::ReportMap& reports,
                             const ReportFetcher::ErrorMap& errors) {
        OnChildReportsFetched(std::move(*shared_request), reports, errors);
      });
}

void DiagnosticsDaemon::GenerateLocalReport(DiagnosticReport* report) {
  generator_.Generate(bus_.get(), configuration_monitor_->GetConfiguration(),
                      configuration_monitor_->GetRuntimeState(), &station_map_,
                      report);
}

void DiagnosticsDaemon::OnChildReportsFetched(
    std::unique_ptr<ReportRequest> request,
    const ReportFetcher::ReportMap& reports,
    const ReportFetcher::ErrorMap& errors) {
  collecting_ = nullptr;
  for (const auto& [address, error] : errors) {
    LOG(WARNING) << "Failed to retrieve report from " << address << ": "
                 << error->GetMessage();
  }
  // Shared with every report that sends them meanwhile, never copied.
  std::vector<ChildReport> children;
  for (const auto& [address, body] : reports) children.push_back(body);
  LOG(INFO) << "Adding crash reports";
  for (int slot = 0; slot < 2; ++slot) {
    const std::string path = CrashReportPath(slot);
    if (!base::PathExists(base::FilePath(path))) continue;
    std::string* entry = request->report.add_crash_report();
    if (base::ReadFileToString(base::FilePath(path), entry)) {
      LOG(INFO) << "Added " << path;
    } else {
      LOG(WARNING) << "Failed to read crash report: " << path;
    }
  }

  for (size_t i = 0; i < request->readers.size(); ++i) {
    ReportRequest::Reader& reader = request->readers[i];
    // Each reader's stream takes the crash and child reports out of its
    // own copy; the last takes the report itself.
    DiagnosticReport copy;
    if (i + 1 < request->readers.size()) {
      copy = request->report;
    } else {
      copy.Swap(&request->report);
    }
    // Compressed as the caller reads it: the children's reports, already
    // compressed, are never held twice. However slowly the callers read,
    // they count against the total, once, until the last reader has taken
    // them.
    stavro::ErrorPtr error;
    stavro::StreamPtr input = ReportStream::Create(&copy, children, &error);
    if (!input) {
      reader.response->ReplyWithError(error.get());
      continue;
    }
    // Dropping the streams at the end of the copy closes our duplicate of
    // the caller's descriptor: the caller then reads end of file. A report
    // takes megabytes for a moment; the heap gives them back to the system
    // so that the daemon idles small.
    stavro::stream_utils::CopyData(
        std::move(input), std::move(reader.output_stream),
        [](stavro::StreamPtr in, stavro::StreamPtr out, uint64_t) {
          in.reset();
          out.reset();
          base::ReleaseFreeMemory();
        },
        [](stavro::StreamPtr in, stavro::StreamPtr out,
           const stavro::Error* error) {
          LOG(WARNING) << "Failed to send diagnostic report: "
                       << error->GetMessage();
          in.reset();
          out.reset();
          base::ReleaseFreeMemory();
        });
    reader.response->Return();
  }
}

void DiagnosticsDaemon::RunFileSystemDiagnostics() {
  FileSystemDiagnostics::ReportMetrics(
      base::RootedPath(kStatefulPartitionPath).string() + "/",
      FileSystemType::kStateful, base::RootedPath(kEncryptedBlockPath).string(),
      metrics_library_);
  FileSystemDiagnostics::ReportMetrics(
      base::RootedPath(kTemporaryPath).string() + "/",
      FileSystemType::kTemporary,
      base::RootedPath(kEncryptedBlockPath).string(), metrics_library_);
}

// static
DBusHandlerResult DiagnosticsDaemon::HandleCrashSignalThunk(
    DBusConnection* /*connection*/, DBusMessage* message, void* data) {
  return static_cast<DiagnosticsDaemon*>(data)->HandleCrashSignal(message);
}

DBusHandlerResult DiagnosticsDaemon::HandleCrashSignal(DBusMessage* message) {
  // Only the crash reporter's broadcast counts: a method call of the same
  // name, which any client could make, must not write reports.
  if (!dbus_message_is_signal(message, kCrashSignalInterface,
                              kCrashSignalMember) ||
      !dbus_message_has_path(message, kCrashSignalPath)) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  // Who may send it is the bus's to decide: its policy delivers the
  // notification to us from root alone. Asking the bus here would come too
  // late, as the crash reporter sends it on its way out and has left the
  // bus by the time we ask who it was. Written out of the bus's dispatch:
  // the report makes blocking calls of its own.
  LOG(INFO) << "Received crash notification; writing diagnostic report";
  base::MessageLoop::current()->PostTask([weak = weak_factory_.GetWeakPtr()] {
    if (weak) weak->WriteCrashReport();
  });
  return DBUS_HANDLER_RESULT_HANDLED;
}

void DiagnosticsDaemon::WriteCrashReport() {
  const std::string path = CrashReportPath(crash_report_slot_);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 &&
      static_cast<int64_t>(time(nullptr)) - st.st_mtime <
          kCrashReportMinimumAgeSeconds) {
    LOG(INFO) << "Skipping crash report (another was written recently)";
    return;
  }
  std::string compressed;
  {
    DiagnosticReport report;
    GenerateLocalReport(&report);
    compressed = CompressReport(report);
  }
  LOG(INFO) << "Writing crash report to " << path;
  // Written whole: a crash or power cut during the write leaves the old
  // report, never half of a new one.
  const bool written = base::WriteFileAtomically(base::FilePath(path),
                                                 compressed, kCrashReportMode);
  compressed = std::string();
  base::ReleaseFreeMemory();
  if (!written) {
    LOG(WARNING) << "Failed to create output file for diagnostic report";
    return;
  }
  crash_report_slot_ = (crash_report_slot_ + 1) % 2;
}

}  // namespace ap
}  // namespace quorvane
