#ifndef TESTING_MESH_NODE_H_
#define TESTING_MESH_NODE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/privileged.h"

namespace aptest {

// The programs a mesh node runs.
struct MeshNodePrograms {
  std::string helmsman;
  std::string controller_defaults_pbf;
  std::string webrouter;
  std::string vigilard;
  std::string flockwarden;
  std::string meshwatch;
};

// One node of an emulated mesh, for process tests across network
// namespaces: a namespace of its own with br-lan at |lan_address|/24 (its
// hardware address 02:00 followed by the four bytes of |lan_address|, in
// the kernel and in the root's /sys/class/net), a filesystem root prepared like
// the device image (with the release |version|), a private bus, the fakes
// (Upstart, tlsdate, the Wi-Fi manager, the cloud-registration daemon, the
// connection manager, BlueZ), and the real helmsman, web router (HTTP on port
// 80 of every address), vigilard, flockwarden and meshwatch, each logging to a
// file under the root. The nodes' bridges are joined with Link.
//
// The test's thread must be single-threaded and root; the node leaves the
// thread in its own namespace while it starts processes, and back where it
// was afterwards.
class MeshNode {
 public:
  MeshNode(const std::string& name, const std::string& lan_address,
           const std::string& version);
  MeshNode(const MeshNode&) = delete;
  MeshNode& operator=(const MeshNode&) = delete;
  ~MeshNode();

  // False (with error()) when the namespace cannot be made.
  bool CreateNamespace();
  // Joins this node's br-lan and |other|'s with a veth pair.
  bool Link(MeshNode* other);
  // Starts everything up to flockwarden; meshwatch separately, as the root
  // of the group (|root|) or a child.
  // Each also checks that the node cannot leak: its namespace has no route
  // out and every program it started lives there.
  bool Start(const MeshNodePrograms& programs);
  bool StartMeshwatch(bool root);
  // Stops flockwarden and starts it again; |before_start| runs while it is
  // stopped (a test changes its files then).
  bool RestartFlockwarden(const std::function<void()>& before_start = {});

  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::string& lan_address() const { return lan_address_; }
  dbus::Bus* bus() const { return bus_.get(); }
  // The bus address, for tools run against the node.
  const std::string& bus_address() const { return address_; }
  FakesClient* fakes() const { return fakes_.get(); }
  // A path under the node's root.
  std::string Resolve(const std::string& path) const;
  // The contents of a program's log ("flockwarden").
  std::string Log(const std::string& program) const;
  // The URL of the local HTTP API of this node ("http://ADDRESS/api/v1/").
  std::string ApiUrl() const;
  // Runs |arguments| of `ip` in the node's namespace.
  bool Ip(const std::string& arguments) const;

 private:
  std::string BridgeMacAddress() const;
  bool StartProgram(ChildProcess* process, const std::string& program,
                    const std::string& arguments, const std::string& log);
  bool WaitForName(const std::string& name, ChildProcess* process,
                   const std::string& log);
  void DrainSyslog();
  bool CheckContained();

  std::string name_;
  std::string lan_address_;
  std::string version_;
  std::unique_ptr<ScopedNetworkNamespace> namespace_;
  std::string root_;
  std::string address_;
  int syslog_ = -1;
  int syslog_watch_ = 0;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<FakesClient> fakes_;
  ChildProcess dbus_daemon_;
  ChildProcess fakes_process_;
  ChildProcess helmsman_;
  ChildProcess webrouter_;
  ChildProcess vigilard_;
  ChildProcess flockwarden_;
  ChildProcess meshwatch_;
  std::string meshwatch_path_;
  std::string flockwarden_path_;
  std::string error_;
  int veth_count_ = 0;
};

}  // namespace aptest

#endif  // TESTING_MESH_NODE_H_
