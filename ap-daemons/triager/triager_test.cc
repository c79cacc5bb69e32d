// The triager binary on a private bus: GetReport on a pipe, crash signals
// and the crash reports the next report carries, and (as root, in a network
// namespace of its own) the reports of scripted children behind the DHCP
// leases.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "ap-daemons/triager/diagnostics_daemon.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/process.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_controller.h"
#include "testing/fakes/fake_mesh_child.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/gzip.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeController;
using aptest::FakeTessaly;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using aptest::Gunzip;

bool ParseReport(const std::string& stream, DiagnosticReport* report) {
  std::string serialized;
  return Gunzip(stream, &serialized) && report->ParseFromString(serialized);
}

class TriagerTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->CreateDirectory(kCrashReportDirectory));
    ASSERT_TRUE(root_->CreateDirectory("/var/lib/ap/monitor"));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(),
                           {FakeTessaly::kName, FakeController::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    triager_.Terminate();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void StartTriager() {
    ASSERT_TRUE(
        triager_.Start({"/bin/sh", "-c",
                        std::string("exec '") + AP_TRIAGER_PATH + "' 2>>'" +
                            root_->Resolve("/triager.log") + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return !bus_->GetServiceOwnerAndBlock(kDiagnosticsServiceName).empty() ||
             !triager_.IsRunning();
    }));
    ASSERT_TRUE(triager_.IsRunning()) << Log();
  }

  std::string Log() const {
    std::string log;
    base::ReadFileToString(base::FilePath(root_->Resolve("/triager.log")),
                           &log);
    return log;
  }

  dbus::ObjectProxy* Manager() {
    return bus_->GetObjectProxy(kDiagnosticsServiceName,
                                dbus::ObjectPath(kDiagnosticsManagerPath));
  }

  // Calls GetReport with a pipe, waiting |timeout_ms| for the answer (the
  // bus's default when -1), and reads the stream to its end.
  std::string GetReportStream(int timeout_ms = 60000) {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    {
      // The message holds a copy of the write end until it goes.
      dbus::MethodCall call(*Manager(), kDiagnosticsManagerInterface,
                            "GetReport");
      dbus::MessageWriter(&call).AppendFileDescriptor(fds[1]);
      close(fds[1]);
      dbus::ScopedDBusError error;
      std::unique_ptr<dbus::Response> response =
          Manager()->CallMethodAndBlockWithErrorDetails(&call, timeout_ms,
                                                        &error);
      EXPECT_TRUE(response) << error.name() << ": " << error.message();
    }
    std::string stream;
    base::ReadFromFileDescriptor(fds[0], &stream);
    close(fds[0]);
    return stream;
  }

  // Calls GetReport with a pipe without waiting, counting its answer in
  // |answered|; returns the pipe's read end.
  int StartGetReport(int* answered) {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    dbus::MethodCall call(*Manager(), kDiagnosticsManagerInterface,
                          "GetReport");
    dbus::MessageWriter(&call).AppendFileDescriptor(fds[1]);
    close(fds[1]);
    Manager()->CallMethodWithErrorCallback(
        &call, 60000, [answered](dbus::Response*) { ++*answered; },
        [](dbus::ErrorResponse*) { ADD_FAILURE() << "GetReport failed"; });
    return fds[0];
  }

  // Reads a report's stream from |fd| to its end, and closes it.
  static bool ReadReport(int fd, DiagnosticReport* report) {
    std::string stream;
    base::ReadFromFileDescriptor(fd, &stream);
    close(fd);
    return ParseReport(stream, report);
  }

  DiagnosticReport GetReport(int timeout_ms = 60000) {
    DiagnosticReport report;
    EXPECT_TRUE(ParseReport(GetReportStream(timeout_ms), &report));
    return report;
  }

  void SendCrashSignal() {
    dbus::Signal signal("org.salvetto.CrashReporter", "UserCrash");
    signal.SetPath(dbus::ObjectPath("/"));
    ASSERT_TRUE(bus_->Send(&signal));
  }

  std::string CrashFile(int slot) const {
    return root_->Resolve(kCrashReportDirectory) + "/" + std::to_string(slot) +
           ".gz";
  }

  void Age(const std::string& path, int seconds) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(0, utimes(path.c_str(), times));
  }

  bool LogHasTimes(const std::string& line, size_t count,
                   base::TimeDelta wait = base::TimeDelta::Seconds(20)) {
    return aptest::RunLoopUntil(
        [&] {
          const std::string log = Log();
          size_t found = 0;
          for (size_t at = log.find(line); at != std::string::npos;
               at = log.find(line, at + 1)) {
            ++found;
          }
          return found >= count;
        },
        wait);
  }

  // br-lan as the node has it, holding the addresses of |hosts| in its
  // subnet as well, where the test's children listen; and loopback.
  static bool MakeLan(const aptest::ScopedNetworkNamespace& network,
                      const std::vector<int>& hosts) {
    if (!network.IpLine("link set lo up") ||
        !network.IpLine("link add br-lan type bridge mcast_snooping 0") ||
        !network.IpLine("addr add 192.168.86.1/24 dev br-lan")) {
      return false;
    }
    for (int host : hosts) {
      if (!network.IpLine("addr add 192.168.86." + std::to_string(host) +
                          "/24 dev br-lan")) {
        return false;
      }
    }
    return network.IpLine("link set br-lan up");
  }
  static uint32_t LanHost(int host) {
    return (192u << 24) | (168u << 16) | (86u << 8) | host;
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  aptest::ChildProcess triager_;
  std::unique_ptr<aptest::FakesClient> fakes_;
};

TEST_F(TriagerTest, GetReportWritesTheReportIntoThePipe) {
  ASSERT_TRUE(root_->WriteFile("/etc/lsb-release",
                               "QUORVANE_RELEASE_DESCRIPTION=9.9 test\n"));
  // The report's tools come from the filesystem root: one that fails keeps
  // its entry, missing ones have none. Big enough output that the stream
  // outgrows the pipe's buffer.
  ASSERT_TRUE(root_->WriteFile(
      "/bin/route", "#!/bin/sh\necho \"gw 00:11:22:33:44:55 $1\"\nexit 2\n"));
  ASSERT_EQ(0, chmod(root_->Resolve("/bin/route").c_str(), 0755));
  ASSERT_TRUE(root_->WriteFile(
      "/bin/ps", "#!/bin/sh\nhead -c 400000 /dev/urandom | od -An -tx1\n"));
  ASSERT_EQ(0, chmod(root_->Resolve("/bin/ps").c_str(), 0755));
  StartTriager();

  DiagnosticReport report = GetReport();
  EXPECT_EQ("9.9 test", report.software_version());
  EXPECT_TRUE(report.has_firmware_id() && report.has_hardware_id());
  EXPECT_EQ("{}", report.zeq_state());
  ASSERT_EQ(2, report.tool_invocation_size());
  EXPECT_EQ("/bin/route -n", report.tool_invocation(0).command_line());
  EXPECT_EQ(2, report.tool_invocation(0).exit_code());
  EXPECT_EQ("gw 001122000001      -n\n", report.tool_invocation(0).output());
  EXPECT_EQ("/bin/ps auxwwf", report.tool_invocation(1).command_line());
  EXPECT_GT(report.tool_invocation(1).output().size(), 1000000u);
  EXPECT_THAT(report.child_report(), IsEmpty());
  EXPECT_THAT(report.crash_report(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("Fetching reports from 0 children"));
  EXPECT_THAT(Log(), HasSubstr("Failed to retrieve current DHCP leases"));

  // A call without a descriptor is refused by the method's dispatch.
  dbus::MethodCall call(*Manager(), kDiagnosticsManagerInterface, "GetReport");
  dbus::ScopedDBusError error;
  EXPECT_FALSE(
      Manager()->CallMethodAndBlockWithErrorDetails(&call, 10000, &error));
  EXPECT_EQ("org.freedesktop.DBus.Error.InvalidArgs", error.name());
}

TEST_F(TriagerTest, CrashSignalsWriteAtMostTwoReportsAnHour) {
  StartTriager();
  SendCrashSignal();
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return base::PathExists(base::FilePath(CrashFile(0)));
  })) << Log();
  SendCrashSignal();
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return base::PathExists(base::FilePath(CrashFile(1)));
  })) << Log();
  // The third would overwrite 0.gz, written moments ago.
  std::string first;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(CrashFile(0)), &first));
  SendCrashSignal();
  ASSERT_TRUE(LogHasTimes("Skipping crash report", 1)) << Log();
  // Any client may call a method of that name: it is no crash, even when
  // 0.gz could be replaced.
  Age(CrashFile(0), 7200);
  dbus::MethodCall call(*Manager(), "org.salvetto.CrashReporter", "UserCrash");
  dbus::ScopedDBusError error;
  EXPECT_FALSE(
      Manager()->CallMethodAndBlockWithErrorDetails(&call, 10000, &error));
  EXPECT_FALSE(LogHasTimes("Received crash notification", 4,
                           base::TimeDelta::Milliseconds(300)));

  // Both crash reports come with the next report, slot 0 first, as
  // written; they carry no child or crash reports of their own.
  DiagnosticReport report = GetReport();
  std::string second;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(CrashFile(1)), &second));
  ASSERT_THAT(report.crash_report(), ElementsAre(first, second));
  for (const std::string& crash : report.crash_report()) {
    DiagnosticReport crash_report;
    ASSERT_TRUE(ParseReport(crash, &crash_report));
    EXPECT_TRUE(crash_report.has_timestamp());
    EXPECT_THAT(crash_report.crash_report(), IsEmpty());
    EXPECT_THAT(crash_report.child_report(), IsEmpty());
  }

  // After a restart the first crash aims at 0.gz again, whatever the age
  // of 1.gz: 0.gz ten minutes old is kept.
  triager_.Terminate();
  Age(CrashFile(0), 600);
  Age(CrashFile(1), 86400);
  StartTriager();
  SendCrashSignal();
  ASSERT_TRUE(LogHasTimes("Skipping crash report", 2)) << Log();
  // Two hours old, it is replaced, whole.
  Age(CrashFile(0), 7200);
  SendCrashSignal();
  ASSERT_TRUE(LogHasTimes("Writing crash report to", 3)) << Log();
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    struct stat st;
    return stat(CrashFile(0).c_str(), &st) == 0 &&
           time(nullptr) - st.st_mtime < 600;
  }));
  std::string replaced;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(CrashFile(0)), &replaced));
  DiagnosticReport parsed;
  EXPECT_TRUE(ParseReport(replaced, &parsed));
}

// The crash reporter sends its notification on its way out: it has left
// the bus by the time the daemon reads the notification, which still has a
// report written.
TEST_F(TriagerTest, TakesTheNotificationOfASenderThatHasLeft) {
  StartTriager();
  // The daemon reads nothing until the sender is gone.
  ASSERT_EQ(0, kill(triager_.pid(), SIGSTOP));
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{triager_.pid()};

  DBusError error;
  dbus_error_init(&error);
  DBusConnection* sender =
      dbus_connection_open_private(bus_daemon_.address().c_str(), &error);
  ASSERT_NE(nullptr, sender) << error.message;
  ASSERT_TRUE(dbus_bus_register(sender, &error)) << error.message;
  const std::string name = dbus_bus_get_unique_name(sender);
  DBusMessage* signal =
      dbus_message_new_signal("/", "org.salvetto.CrashReporter", "UserCrash");
  ASSERT_TRUE(dbus_connection_send(sender, signal, nullptr));
  dbus_connection_flush(sender);
  dbus_message_unref(signal);
  dbus_connection_close(sender);
  dbus_connection_unref(sender);
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return bus_->GetServiceOwnerAndBlock(name).empty(); }));

  ASSERT_EQ(0, kill(triager_.pid(), SIGCONT));
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return base::PathExists(base::FilePath(CrashFile(0)));
  })) << Log();
}

// A counter of the IPv4 statistics of the calling thread's network
// namespace ("OutRequests"), -1 when there is none of that name.
long IpCounter(const std::string& name) {
  std::string snmp;
  base::ReadFileToString(base::FilePath("/proc/thread-self/net/snmp"), &snmp);
  const std::vector<std::string> lines = base::SplitString(
      snmp, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("Ip: ", 0) != 0 || lines[i + 1].rfind("Ip: ", 0) != 0) {
      continue;
    }
    const std::vector<std::string> names = base::SplitString(
        lines[i], " ", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    const std::vector<std::string> values = base::SplitString(
        lines[i + 1], " ", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    for (size_t j = 0; j < names.size() && j < values.size(); ++j) {
      if (names[j] == name) return std::stol(values[j]);
    }
  }
  return -1;
}

// Leases that name addresses beyond br-lan's subnet, the guest network's
// among them (the lease file holds both): in a namespace like the emulated
// node's (its bridges, no route out) they are not asked, and not one packet
// is sent.
TEST_F(TriagerTest, NeverReachesLeaseHoldersBeyondTheLan) {
  aptest::ScopedNetworkNamespace network;
  if (!network.entered()) {
    AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << network.error());
  }
  // Without multicast snooping the bridges join no group whose membership
  // the kernel reports (two IGMP reports at random within a second of a
  // bridge coming up): every IPv4 packet counted below is the daemon's.
  ASSERT_TRUE(MakeLan(network, {}));
  ASSERT_TRUE(network.IpLine("link add br-guest type bridge mcast_snooping 0"));
  ASSERT_TRUE(network.IpLine("addr add 192.168.87.1/24 dev br-guest"));
  ASSERT_TRUE(network.IpLine("link set br-guest up"));
  ASSERT_TRUE(network.HasNoRouteTo("192.0.2.1"));
  ASSERT_TRUE(root_->WriteFile(
      "/var/lib/ap/dnsmasq.leases",
      "1900000000 02:00:00:00:00:17 192.0.2.23 laptop * *\n"
      "1900000000 02:00:00:00:00:18 198.51.100.23 phone * *\n"
      "1900000000 02:00:00:00:00:19 192.168.87.23 guest * *\n"));
  StartTriager();
  ASSERT_TRUE(network.Holds(triager_.pid()));
  const long sent = IpCounter("OutRequests");
  ASSERT_GE(sent, 0);

  EXPECT_THAT(GetReport().child_report(), IsEmpty());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Fetching reports from 0 children"));
  EXPECT_THAT(log, Not(HasSubstr("Failed to retrieve report from")));
  EXPECT_EQ(sent, IpCounter("OutRequests"));
}

// Another local user cannot read crash reports: a report holds the node's
// configuration and its logs.
TEST_F(TriagerTest, CrashReportsAreRootsAlone) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("needs root to act as another user");
  }
  // Let "nobody" reach the bus socket and walk the filesystem root down to
  // the crash directory, as on the device.
  const std::string address = bus_daemon_.address();
  const std::string socket = address.substr(10, address.find(',') - 10);
  ASSERT_EQ(0, chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755));
  for (const char* directory : {"/", "/var", "/var/spool", "/var/spool/ap"}) {
    ASSERT_EQ(0, chmod(root_->Resolve(directory).c_str(), 0755)) << directory;
  }
  ASSERT_EQ(0, chmod(root_->Resolve(kCrashReportDirectory).c_str(), 0755));
  auto as_nobody = [](const std::string& command) {
    return base::RunProcess({"setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups", "/bin/sh", "-c",
                             command + " 2>&1"});
  };
  StartTriager();

  // Whose notifications reach the daemon is the bus policy's test.
  SendCrashSignal();
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return base::PathExists(base::FilePath(CrashFile(0)));
  })) << Log();
  struct stat st;
  ASSERT_EQ(0, stat(CrashFile(0).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(root_->Resolve(kCrashReportDirectory).c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  base::ProcessResult read = as_nobody("cat '" + CrashFile(0) + "'");
  EXPECT_NE(0, read.exit_code);
  EXPECT_THAT(read.output, HasSubstr("Permission denied"));
}

// As root, in a network namespace of its own where the children can listen
// on port 80 of loopback addresses.
TEST_F(TriagerTest, CarriesTheReportsOfTheChildrenBehindTheLeases) {
  aptest::ScopedNetworkNamespace network;
  if (!network.entered()) {
    AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << network.error());
  }
  ASSERT_TRUE(MakeLan(network, {2, 3, 4, 5, 6}));
  // A guest with a lease, which would answer as a leaf.
  ASSERT_TRUE(network.IpLine("link add br-guest type bridge mcast_snooping 0"));
  ASSERT_TRUE(network.IpLine("addr add 192.168.87.1/24 dev br-guest"));
  ASSERT_TRUE(network.IpLine("addr add 192.168.87.7/24 dev br-guest"));
  ASSERT_TRUE(network.IpLine("link set br-guest up"));
  // A leaf with a report, a node of no group, nothing at all, a root whose
  // diagnostics are unavailable, and one that floods.
  aptest::HttpStubServer leaf, stranger, unavailable, guest;
  ASSERT_TRUE(leaf.StartOn(LanHost(2), 80));
  ASSERT_TRUE(stranger.StartOn(LanHost(3), 80));
  ASSERT_TRUE(unavailable.StartOn(LanHost(5), 80));
  ASSERT_TRUE(guest.StartOn((192u << 24) | (168u << 16) | (87u << 8) | 7, 80));
  aptest::FakeMeshChild flood;
  aptest::FakeMeshChild::Script flood_script;
  flood_script.report = aptest::FakeMeshChild::Report::kFlood;
  flood_script.flood_bytes = 100000000;
  flood.SetScript(flood_script);
  ASSERT_TRUE(flood.Start(LanHost(6), 80));
  aptest::HttpStubServer::Reply status;
  status.body = R"({"system": {"groupRole": "leaf"}})";
  leaf.SetReply("/api/v1/status", status);
  aptest::HttpStubServer::Reply report;
  report.content_type = "application/octet-stream";
  report.headers = {{"Content-Encoding", "gzip"}};
  report.body = std::string("\x1f\x8b\x08\0child report\0\xff", 19);
  leaf.SetReply("/api/v1/diagnostic-report", report);
  guest.SetReply("/api/v1/status", status);
  aptest::HttpStubServer::Reply guest_report = report;
  guest_report.body = std::string("\x1f\x8b\x08\0guest's bytes\0\xff", 19);
  guest.SetReply("/api/v1/diagnostic-report", guest_report);
  status.body = R"({"system": {"groupRole": "none"}})";
  stranger.SetReply("/api/v1/status", status);
  status.body = R"({"system": {"groupRole": "root"}})";
  unavailable.SetReply("/api/v1/status", status);
  aptest::HttpStubServer::Reply busy;
  busy.status = 503;
  busy.body = "Diagnostics service unavailable";
  unavailable.SetReply("/api/v1/diagnostic-report", busy);
  // Two leases of one address count once.
  ASSERT_TRUE(root_->WriteFile(
      "/var/lib/ap/dnsmasq.leases",
      "1900000000 02:00:00:00:00:02 192.168.86.2 leaf * *\n"
      "1900000000 02:00:00:00:00:12 192.168.86.2 leaf2 * *\n"
      "1900000000 02:00:00:00:00:03 192.168.86.3 stranger * *\n"
      "1900000000 02:00:00:00:00:04 192.168.86.4 laptop * *\n"
      "1900000000 02:00:00:00:00:05 192.168.86.5 root * *\n"
      "1900000000 02:00:00:00:00:06 192.168.86.6 flood * *\n"
      "1900000000 02:00:00:00:00:07 192.168.87.7 guest * *\n"));
  StartTriager();

  DiagnosticReport own = GetReport();
  EXPECT_THAT(own.child_report(), ElementsAre(report.body)) << Log();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Fetching reports from 5 children"));
  EXPECT_THAT(log, HasSubstr("Failed to retrieve report from 192.168.86.3: "
                             "Host not in our group"));
  EXPECT_THAT(log, HasSubstr("Failed to retrieve report from 192.168.86.4: "));
  EXPECT_THAT(log, HasSubstr("Failed to retrieve report from 192.168.86.5: "
                             "Unexpected response code: 503"));
  EXPECT_THAT(log, HasSubstr("Failed to retrieve report from 192.168.86.6: "
                             "Response body larger than 4194304 bytes"));
  EXPECT_LT(flood.report_bytes_sent(), 100000000u);
  // The duplicate lease made no second status query, and the guest was
  // not asked at all.
  EXPECT_EQ(2u, leaf.GetRequests().size());
  EXPECT_THAT(guest.GetRequests(), IsEmpty());
}

// Hosts that pose as children can neither hold up the report nor bloat it:
// one answers one byte a second, one sends 31 MiB. The report still answers
// within the time a D-Bus caller waits by default, with the real child's
// report alone.
TEST_F(TriagerTest, HostileChildrenNeitherHoldNorBloatTheReport) {
  aptest::ScopedNetworkNamespace network;
  if (!network.entered()) {
    AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << network.error());
  }
  ASSERT_TRUE(MakeLan(network, {2, 3, 4}));
  using aptest::FakeMeshChild;
  FakeMeshChild::Script script;
  script.body = std::string("\x1f\x8b\x08\0real child\0\xff", 17);
  FakeMeshChild leaf;
  leaf.SetScript(script);
  script.report = FakeMeshChild::Report::kTrickle;
  FakeMeshChild slow;
  slow.SetScript(script);
  script.report = FakeMeshChild::Report::kUnannouncedFlood;
  script.flood_bytes = 31 * 1024 * 1024;
  FakeMeshChild huge;
  huge.SetScript(script);
  ASSERT_TRUE(leaf.Start(LanHost(2), 80));
  ASSERT_TRUE(slow.Start(LanHost(3), 80));
  ASSERT_TRUE(huge.Start(LanHost(4), 80));
  ASSERT_TRUE(
      root_->WriteFile("/var/lib/ap/dnsmasq.leases",
                       "1900000000 02:00:00:00:00:02 192.168.86.2 leaf * *\n"
                       "1900000000 02:00:00:00:00:03 192.168.86.3 slow * *\n"
                       "1900000000 02:00:00:00:00:04 192.168.86.4 huge * *\n"));
  StartTriager();

  const std::string stream =
      GetReportStream(dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  DiagnosticReport report;
  ASSERT_TRUE(ParseReport(stream, &report)) << Log();
  // Compared by size first: a failure does not print megabytes.
  EXPECT_LT(stream.size(), 1024u * 1024);
  ASSERT_EQ(1, report.child_report_size());
  EXPECT_TRUE(report.child_report(0) == script.body);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Failed to retrieve report from 192.168.86.3: "
                             "No answer within 15000 ms"));
  EXPECT_THAT(log, HasSubstr("Failed to retrieve report from 192.168.86.4: "
                             "Response body larger than 4194304 bytes"));
  EXPECT_LT(huge.report_bytes_sent(), 31u * 1024 * 1024);
  // The slow one's connection was closed at the deadline.
  EXPECT_TRUE(
      aptest::RunLoopUntil([&] { return slow.reports_in_progress() == 0; }));
}

// A report runs every tool and asks every child: calls that come while one
// is being collected share it, each with a whole stream of its own, rather
// than start another; the next call after it starts a new one.
TEST_F(TriagerTest, CallsWhileAReportIsCollectedShareIt) {
  aptest::ScopedNetworkNamespace network;
  if (!network.entered()) {
    AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << network.error());
  }
  ASSERT_TRUE(MakeLan(network, {2}));
  aptest::FakeMeshChild::Script script;
  script.body = std::string("\x1f\x8b\x08\0real child\0\xff", 17);
  // Holds the report until the test has made its calls.
  script.delay = std::chrono::minutes(1);
  aptest::FakeMeshChild child;
  child.SetScript(script);
  ASSERT_TRUE(child.Start(LanHost(2), 80));
  ASSERT_TRUE(
      root_->WriteFile("/var/lib/ap/dnsmasq.leases",
                       "1900000000 02:00:00:00:00:02 192.168.86.2 leaf * *\n"));
  ASSERT_TRUE(root_->WriteFile("/etc/lsb-release",
                               "QUORVANE_RELEASE_DESCRIPTION=9.9 test\n"));
  StartTriager();

  constexpr int kCalls = 3;
  int fds[kCalls];
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    fds[i] = StartGetReport(&answered);
    if (i == 0) {
      ASSERT_TRUE(aptest::RunLoopUntil([&] {
        return child.report_requests() == 1;
      })) << Log();
    }
  }
  // The bus delivers our calls in order: once the daemon answers a ping,
  // it has taken every GetReport before it.
  dbus::ObjectProxy* peer = bus_->GetObjectProxy(
      kDiagnosticsServiceName, dbus::ObjectPath(kDiagnosticsManagerPath));
  dbus::MethodCall ping("org.freedesktop.DBus.Peer", "Ping");
  ASSERT_TRUE(peer->CallMethodAndBlock(&ping, 10000));
  child.Release();
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return answered == kCalls; }))
      << Log();
  for (int i = 0; i < kCalls; ++i) {
    DiagnosticReport report;
    ASSERT_TRUE(ReadReport(fds[i], &report)) << i;
    EXPECT_THAT(report.child_report(), ElementsAre(script.body)) << i;
    EXPECT_EQ("9.9 test", report.software_version()) << i;
  }
  EXPECT_TRUE(LogHasTimes("Fetching reports from 1 children", 1));
  EXPECT_FALSE(
      LogHasTimes("Fetching reports from 1 children", 2, base::TimeDelta()));
  EXPECT_EQ(1u, child.report_requests());

  // The next call is a report of its own.
  EXPECT_THAT(GetReport().child_report(), ElementsAre(script.body));
  EXPECT_TRUE(LogHasTimes("Fetching reports from 1 children", 2));
}

// Nor does a client that asks again as soon as it has its report start one
// report after another: calls within a few seconds of the last start wait
// for the next, which they share. (Without children, a report is built
// within the call that starts it.)
TEST_F(TriagerTest, CallsSoonAfterAReportShareTheNext) {
  ASSERT_TRUE(root_->WriteFile("/etc/lsb-release",
                               "QUORVANE_RELEASE_DESCRIPTION=9.9 test\n"));
  StartTriager();
  EXPECT_EQ("9.9 test", GetReport().software_version());

  constexpr int kCalls = 2;
  int fds[kCalls];
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) fds[i] = StartGetReport(&answered);
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return answered == kCalls; },
                                   base::TimeDelta::Seconds(30)))
      << Log();
  for (int i = 0; i < kCalls; ++i) {
    DiagnosticReport report;
    ASSERT_TRUE(ReadReport(fds[i], &report)) << i;
    EXPECT_EQ("9.9 test", report.software_version()) << i;
  }
  EXPECT_TRUE(LogHasTimes("Fetching reports from 0 children", 2));
  EXPECT_FALSE(
      LogHasTimes("Fetching reports from 0 children", 3, base::TimeDelta()));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
