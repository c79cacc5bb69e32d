// The forwarder as a process: the real controller's configuration, dnsmasq's
// lease signals from the fake, and the LAN and guest bridges of a network
// namespace of its own.

#ifdef AP_NAMEWARD_PATH

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ap/configuration/configuration.h"
#include "ap/dbus/connection.h"
#include "ap/dns/dns.h"
#include "ap/dns/test_messages.h"
#include "ap/nameward/stub_resolver_test.h"
#include "platform/base/file_util.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_dnsmasq.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

using dns::test::Query;

// One question to `server` ("ip") on port 53: the answer's response code
// and A records, or nothing when no answer came.
struct Answer {
  int rcode = -1;
  std::vector<std::string> addresses;
};

Answer Ask(const std::string& server, const std::string& name,
           int wait_ms = 1500) {
  Answer result;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  const std::string query = Query(0x1234, name, dns::kTypeA);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
         sizeof(to));
  pollfd p{fd, POLLIN, 0};
  std::string bytes(4096, '\0');
  if (poll(&p, 1, wait_ms) == 1) {
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
    dns::Packet packet;
    std::string error;
    if (n > 0 &&
        dns::Decode(std::string_view(bytes.data(), n), &packet, &error)) {
      result.rcode = packet.response_code;
      for (const dns::Record& record : packet.answers) {
        char text[INET_ADDRSTRLEN];
        if (record.data.size() == 4) {
          inet_ntop(AF_INET, record.data.data(), text, sizeof(text));
          result.addresses.push_back(text);
        }
      }
    }
  }
  close(fd);
  return result;
}

// Asks until the answer has `address` (the daemon applies configurations
// and signals on its own time).
bool Eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 100; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class NamewardProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root");
    // The namespace first, while the process has one thread.
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "no network namespace: " << namespace_->error());
    }
    for (const auto& [name, address] :
         {std::pair<std::string, std::string>{"br-lan", "192.168.86.1/24"},
          {"br-guest", "192.168.87.1/24"}}) {
      ASSERT_TRUE(namespace_->Ip({"link", "add", name, "type", "bridge"}));
      ASSERT_TRUE(namespace_->Ip({"addr", "add", address, "dev", name}));
      ASSERT_TRUE(namespace_->Ip({"link", "set", name, "up"}));
    }
    ASSERT_TRUE(namespace_->Ip({"link", "set", "lo", "up"}));

    ASSERT_TRUE(bus_.Start());
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    // The forwarder only checks at start that its DNS-over-HTTPS roots can be
    // read; what is in them matters at the first such request.
    ASSERT_TRUE(root_->WriteFile("/usr/share/ap/roots.pem",
                                 "-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(root_->WriteFile(
        "/var/lib/ap/dnsmasq.leases",
        "1900000000 02:00:00:00:00:17 192.168.86.23 laptop *\n"));
    // A syslog socket under the root, as the device has one.
    ASSERT_TRUE(root_->CreateDirectory("/dev"));
    syslog_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root_->Resolve("/dev/log");
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(
        bind(syslog_, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
        0);
    syslog_drain_ = std::thread([fd = syslog_] {
      char buffer[2048];
      while (recv(fd, buffer, sizeof(buffer), 0) >= 0) {
      }
    });

    node_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(node_->Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF,
                             {"dnsmasq", "update-engine"}))
        << node_->error();
    auto [connection, err] = bus::Connection::Open(bus_.address());
    ASSERT_FALSE(err) << err;
    connection_ = connection;
    ASSERT_TRUE(nameward_.Start({AP_NAMEWARD_PATH, "-public_resolvers",
                                 "127.0.0.2", "--timeout=300ms"}));
  }

  void TearDown() override {
    if (nameward_.IsRunning()) nameward_.Terminate();
    if (connection_) connection_->Close();
    node_.reset();
    if (syslog_ >= 0) {
      shutdown(syslog_, SHUT_RDWR);
      close(syslog_);
    }
    if (syslog_drain_.joinable()) syslog_drain_.join();
    root_.reset();
    bus_.Stop();
    namespace_.reset();
  }

  vix::Error Change(const std::function<void(DeviceConfiguration*)>& edit) {
    auto [got, err] = connection_->Call(
        configuration::kControllerService, configuration::kControllerPath,
        "org.salvetto.ap.Controller.Configuration", "Get", {});
    if (err) return err;
    DeviceConfiguration configuration;
    configuration.ParseFromString(got.at(0).text());
    edit(&configuration);
    return connection_
        ->Call(configuration::kControllerService,
               configuration::kControllerPath,
               "org.salvetto.ap.Controller.Configuration", "Set",
               {bus::Value::Bytes(configuration.SerializeAsString())})
        .second;
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  aptest::PrivateBus bus_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  int syslog_ = -1;
  std::thread syslog_drain_;
  std::unique_ptr<aptest::ControllerNode> node_;
  std::shared_ptr<bus::Connection> connection_;
  aptest::ChildProcess nameward_;
};

TEST_F(NamewardProcessTest, ServesTheLanFromLeasesAndFollowsTheConfiguration) {
  StubResolver upstream("10.9.9.9", /*silent=*/false, "127.0.0.2", 53);
  ASSERT_TRUE(upstream.bound());
  // The lease file, in any letter case.
  ASSERT_TRUE(Eventually([] {
    return Ask("192.168.86.1", "laptop.lan").addresses ==
           std::vector<std::string>{"192.168.86.23"};
  })) << node_->StderrText();
  EXPECT_EQ(Ask("192.168.86.1", "LAPTOP.lan").addresses,
            std::vector<std::string>{"192.168.86.23"});
  EXPECT_EQ(Ask("192.168.86.1", "printer.lan").rcode, dns::kResponseNameError);
  // Everything else goes to the built-in resolvers.
  EXPECT_EQ(Ask("192.168.86.1", "www.example.com").addresses,
            std::vector<std::string>{"10.9.9.9"});
  // Nothing has been asked over HTTPS yet: neither OpenSSL nor the parsed
  // roots take the forwarder's memory.
  {
    std::string maps;
    ASSERT_TRUE(base::ReadFileToString(
        base::FilePath("/proc/" + std::to_string(nameward_.pid()) + "/maps"),
        &maps));
    EXPECT_EQ(maps.find("libcrypto"), std::string::npos);
    EXPECT_EQ(maps.find("libssl"), std::string::npos);
  }
  // The guest network is off.
  EXPECT_EQ(Ask("192.168.87.1", "laptop.lan", 300).rcode, -1);

  // A lease signal from dnsmasq.
  {
    auto [reply, err] = connection_->Call(
        aptest::FakeDnsmasq::kService, aptest::FakeDnsmasq::kPath,
        aptest::FakeDnsmasq::kControlInterface, "EmitLease",
        {bus::Value::String("DhcpLeaseAdded"),
         bus::Value::String("192.168.86.40"),
         bus::Value::String("02:00:00:00:00:40"), bus::Value::String("Phone")});
    ASSERT_FALSE(err) << err;
  }
  EXPECT_TRUE(Eventually([] {
    return Ask("192.168.86.1", "phone.lan").addresses ==
           std::vector<std::string>{"192.168.86.40"};
  }));

  ASSERT_FALSE(Change([](DeviceConfiguration* c) {
    c->mutable_guest_network()->set_enabled(true);
  }));
  EXPECT_TRUE(Eventually([] {
    return Ask("192.168.87.1", "laptop.lan", 300).addresses ==
           std::vector<std::string>{"192.168.86.23"};
  }));

  {
    vix::Error err = Change([](DeviceConfiguration* c) {
      c->mutable_guest_network()->set_enabled(false);
      c->set_enable_bridge_mode(true);
    });
    ASSERT_FALSE(err) << err << node_->StderrText();
  }
  EXPECT_TRUE(Eventually([] {
    return Ask("192.168.86.1", "laptop.lan", 200).rcode == -1 &&
           Ask("192.168.87.1", "laptop.lan", 200).rcode == -1;
  }));
  EXPECT_TRUE(nameward_.IsRunning());
}

}  // namespace
}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_PATH
