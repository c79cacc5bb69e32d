#include "testing/mesh_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/process.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace aptest {

namespace {

constexpr char kRootVariable[] = "AP_FILESYSTEM_ROOT";
constexpr char kBusVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";

bool WriteText(const std::string& path, const std::string& text) {
  return base::CreateDirectory(base::FilePath(path).parent_path()) &&
         base::WriteFile(base::FilePath(path), text);
}

}  // namespace

MeshNode::MeshNode(const std::string& name, const std::string& lan_address,
                   const std::string& version)
    : name_(name), lan_address_(lan_address), version_(version) {}

MeshNode::~MeshNode() {
  for (ChildProcess* process : {&meshwatch_, &flockwarden_, &vigilard_,
                                &webrouter_, &helmsman_, &fakes_process_}) {
    process->Terminate();
  }
  fakes_.reset();
  if (bus_) bus_->ShutdownAndBlock();
  dbus_daemon_.Terminate();
  if (syslog_watch_) base::MessageLoop::current()->CancelWatch(syslog_watch_);
  if (syslog_ >= 0) close(syslog_);
  // The namespace goes with the test's other namespaces, in reverse order
  // of their making.
  if (!root_.empty()) RemoveRecursively(root_);
}

bool MeshNode::CreateNamespace() {
  namespace_ = std::make_unique<ScopedNetworkNamespace>();
  if (!namespace_->entered()) {
    error_ = namespace_->error();
    return false;
  }
  // The bridge keeps an address set this way when ports join it.
  return Ip("link add br-lan type bridge mcast_snooping 0") &&
         Ip("link set br-lan address " + BridgeMacAddress()) &&
         Ip("addr add " + lan_address_ + "/24 dev br-lan") &&
         Ip("link set br-lan up");
}

std::string MeshNode::BridgeMacAddress() const {
  in_addr address = {};
  inet_pton(AF_INET, lan_address_.c_str(), &address);
  const uint8_t* octets = reinterpret_cast<const uint8_t*>(&address.s_addr);
  char text[18];
  snprintf(text, sizeof(text), "02:00:%02x:%02x:%02x:%02x", octets[0],
           octets[1], octets[2], octets[3]);
  return text;
}

bool MeshNode::Link(MeshNode* other) {
  const std::string here = "m" + std::to_string(++veth_count_) + other->name_;
  const std::string there = "m" + std::to_string(++other->veth_count_) + name_;
  return Ip("link add " + here + " type veth peer name " + there + " netns " +
            other->namespace_->path()) &&
         Ip("link set " + here + " master br-lan") &&
         Ip("link set " + here + " up") &&
         other->Ip("link set " + there + " master br-lan") &&
         other->Ip("link set " + there + " up");
}

bool MeshNode::Ip(const std::string& arguments) const {
  return namespace_ && namespace_->IpLine(arguments);
}

std::string MeshNode::Resolve(const std::string& path) const {
  return root_ + path;
}

std::string MeshNode::Log(const std::string& program) const {
  std::string log;
  base::ReadFileToString(base::FilePath(root_ + "/" + program + ".log"), &log);
  return log;
}

std::string MeshNode::ApiUrl() const {
  return "http://" + lan_address_ + "/api/v1/";
}

bool MeshNode::Start(const MeshNodePrograms& programs) {
  if (!namespace_ || !namespace_->Enter()) {
    error_ = "cannot enter the node's namespace";
    return false;
  }
  root_ = MakeShortTempDir("mn");
  meshwatch_path_ = programs.meshwatch;
  flockwarden_path_ = programs.flockwarden;
  setenv(kRootVariable, root_.c_str(), 1);
  if (!base::RunProcess(
           {std::string(AP_SOURCE_DIR) + "/testing/prepare-device-image", root_,
            programs.controller_defaults_pbf})
           .Succeeded() ||
      !WriteText(root_ + "/etc/lsb-release",
                 "QUORVANE_RELEASE_NAME=Quorvane\nQUORVANE_RELEASE_VERSION=" +
                     version_ + "\nQUORVANE_RELEASE_TRACK=dev-channel\n") ||
      // The daemons read br-lan's address under the root, and the monitor
      // sends its ARP requests from it: the image's stand-in, the same on
      // every node, would teach the node's peers a hardware address that
      // no bridge has, and their answers to this node would go nowhere.
      !WriteText(root_ + "/sys/class/net/br-lan/address",
                 BridgeMacAddress() + "\n") ||
      !WriteText(root_ + "/var/lib/ap/monitor/station_id_salt",
                 std::string(16, name_[0]))) {
    error_ = "cannot prepare the device image";
    return false;
  }
  // The threaded daemons log to a syslog socket under the root.
  base::CreateDirectory(base::FilePath(root_ + "/dev"));
  syslog_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = root_ + "/dev/log";
  std::strncpy(address.sun_path, socket_path.c_str(),
               sizeof(address.sun_path) - 1);
  if (syslog_ < 0 || bind(syslog_, reinterpret_cast<sockaddr*>(&address),
                          sizeof(address)) != 0) {
    error_ = "cannot bind the syslog socket";
    return false;
  }
  syslog_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      syslog_, true, base::MessageLoop::kRead, [this] { DrainSyslog(); });

  const std::string config = WritePrivateBusConfig(root_);
  if (config.empty() ||
      !dbus_daemon_.Start({"/usr/bin/dbus-daemon", "--config-file=" + config,
                           "--nofork", "--nosyslog"}) ||
      !RunLoopUntil([this] { return BusListensAt(root_ + "/bus"); })) {
    error_ = "the node's bus did not start";
    return false;
  }
  address_ = "unix:path=" + root_ + "/bus";
  setenv(kBusVariable, address_.c_str(), 1);
  dbus::Bus::Options options;
  options.address = address_;
  bus_ = std::make_shared<dbus::Bus>(options);
  if (!bus_->Connect() || !StartFakes(&fakes_process_, bus_.get(),
                                      {"upstart", "tlsdate", "wifi-manager",
                                       "tessaly", "plovenix", "bluez"})) {
    error_ = "the fakes did not start";
    return false;
  }
  fakes_ = std::make_unique<FakesClient>(bus_.get());
  return StartProgram(&helmsman_, programs.helmsman,
                      "--stateful_root=" + root_ +
                          "/var/lib/ap/controller --stateless_root=" + root_ +
                          "/var/run/ap/controller",
                      "helmsman") &&
         WaitForName("org.salvetto.ap.Controller", &helmsman_, "helmsman") &&
         StartProgram(&webrouter_, programs.webrouter,
                      "--http=0.0.0.0:80 --http_guest=127.0.0.1:0 "
                      "--http_station_mode=127.0.0.1:0",
                      "webrouter") &&
         WaitForName("org.salvetto.ap.WebRouter", &webrouter_, "webrouter") &&
         StartProgram(&vigilard_, programs.vigilard, "", "vigilard") &&
         WaitForName("org.salvetto.ap.Monitor", &vigilard_, "vigilard") &&
         StartProgram(&flockwarden_, programs.flockwarden, "", "flockwarden") &&
         WaitForName("org.salvetto.ap.GroupManager", &flockwarden_,
                     "flockwarden") &&
         CheckContained();
}

bool MeshNode::CheckContained() {
  // TEST-NET-1: no namespace of the test holds it.
  if (!namespace_->HasNoRouteTo("192.0.2.1")) {
    error_ = "the node's namespace has a route out";
    return false;
  }
  for (ChildProcess* process :
       {&dbus_daemon_, &fakes_process_, &helmsman_, &webrouter_, &vigilard_,
        &flockwarden_, &meshwatch_}) {
    if (process->IsRunning() && !namespace_->Holds(process->pid())) {
      error_ = "process " + std::to_string(process->pid()) +
               " lives outside the node's network namespace";
      return false;
    }
  }
  return true;
}

bool MeshNode::StartMeshwatch(bool root) {
  return namespace_->Enter() &&
         StartProgram(&meshwatch_, meshwatch_path_, root ? "--root" : "",
                      "meshwatch") &&
         WaitForName("org.salvetto.ap.GroupMonitor", &meshwatch_, "meshwatch") &&
         CheckContained();
}

bool MeshNode::RestartFlockwarden(const std::function<void()>& before_start) {
  const std::string previous =
      bus_->GetServiceOwnerAndBlock("org.salvetto.ap.GroupManager");
  flockwarden_.Terminate();
  if (before_start) before_start();
  if (!namespace_->Enter() ||
      !StartProgram(&flockwarden_, flockwarden_path_, "", "flockwarden")) {
    return false;
  }
  // The bus may still name the stopped process for a moment.
  RunLoopUntil([&] {
    const std::string owner =
        bus_->GetServiceOwnerAndBlock("org.salvetto.ap.GroupManager");
    return !flockwarden_.IsRunning() || (!owner.empty() && owner != previous);
  });
  return WaitForName("org.salvetto.ap.GroupManager", &flockwarden_,
                     "flockwarden") &&
         CheckContained();
}

bool MeshNode::StartProgram(ChildProcess* process, const std::string& program,
                            const std::string& arguments,
                            const std::string& log) {
  // Each program gets this node's root and bus, whichever node started
  // last.
  if (!process->Start({"/bin/sh", "-c",
                       "exec env " + std::string(kRootVariable) + "='" + root_ +
                           "' " + kBusVariable + "='" + address_ + "' '" +
                           program + "' " + arguments + " 2>>'" + root_ + "/" +
                           log + ".log'"})) {
    error_ = log + " did not start";
    return false;
  }
  return true;
}

bool MeshNode::WaitForName(const std::string& name, ChildProcess* process,
                           const std::string& log) {
  RunLoopUntil([&] {
    return !process->IsRunning() ||
           !bus_->GetServiceOwnerAndBlock(name).empty();
  });
  if (!process->IsRunning() || bus_->GetServiceOwnerAndBlock(name).empty()) {
    error_ = log + " did not serve: " + Log(log);
    return false;
  }
  return true;
}

void MeshNode::DrainSyslog() {
  char buffer[4096];
  while (recv(syslog_, buffer, sizeof(buffer), 0) > 0) {
  }
}

}  // namespace aptest
