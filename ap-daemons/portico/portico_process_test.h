// The fixture of the tests that run the real portico behind the real web
// router on a private bus under a temporary filesystem root.

#ifndef AP_DAEMONS_PORTICO_PORTICO_PROCESS_TEST_H_
#define AP_DAEMONS_PORTICO_PORTICO_PROCESS_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes_client.h"
#include "testing/http_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/web_router_process.h"

namespace quorvane {
namespace ap {

class PorticoProcessTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(SetReleaseTrack("beta-channel"));
    ASSERT_TRUE(root_->WriteFile("/sys/firmware/vpd/ro/region", "us"));
    ASSERT_TRUE(root_->WriteFile("/sys/class/net/lan0/carrier", "1\n"));
    // The tools portico runs, found on PATH: the firmware-property tool,
    // and the developer-mode tool, which says yes while the marker exists.
    ASSERT_TRUE(root_->WriteFile("/bin/quorsystem",
                                 "#!/bin/sh\n[ \"$1\" = hwid ] && "
                                 "echo 'QUORVANE TEST 1234'\n"));
    ASSERT_TRUE(root_->WriteFile(
        "/bin/is-developer-device",
        "#!/bin/sh\n[ -e \"$AP_FILESYSTEM_ROOT/developer-device\" ]\n"));
    for (const char* tool : {"/bin/quorsystem", "/bin/is-developer-device"}) {
      ASSERT_TRUE(base::SetPosixFilePermissions(root_->Resolve(tool), 0755));
    }
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (root_->Resolve("/bin") + ":" + old_path_).c_str(), 1);

    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(
        router_.Start(AP_WEBROUTER_PATH, root_->Resolve("/webrouter.log")));
  }

  void TearDown() override {
    portico_.Terminate();
    router_.Stop();
    controller_.reset();
    fakes_.Terminate();
    if (bus_) bus_->ShutdownAndBlock();
    setenv("PATH", old_path_.c_str(), 1);
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  bool SetReleaseTrack(const std::string& track) {
    return root_->WriteFile("/etc/lsb-release",
                            "QUORVANE_RELEASE_VERSION=1.2.3\n"
                            "QUORVANE_RELEASE_TRACK=" +
                                track +
                                "\nQUORVANE_AUSERVER=https://au.example/\n");
  }
  void SetDeveloperMode(bool on) {
    if (on) {
      ASSERT_TRUE(root_->WriteFile("/developer-device", ""));
    } else {
      unlink(root_->Resolve("/developer-device").c_str());
    }
  }

  // helmsman with |fakes|.
  void StartController(const std::vector<std::string>& fakes) {
    controller_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(
        controller_->Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF, fakes))
        << controller_->error();
  }

  // (Re)starts portico and waits until the router hands it requests.
  void StartPortico() {
    portico_.Terminate();
    ASSERT_TRUE(
        portico_.Start({"/bin/sh", "-c",
                        std::string("exec '") + AP_PORTICO_PATH + "' 2>>'" +
                            root_->Resolve("/portico.log") + "'"}));
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(portico_.IsRunning()) << Log();
      // The last registration.
      if (Get("http-station-mode", "diagnostic-report").status != 404) return;
      usleep(20000);
    }
    FAIL() << "portico did not register: " << Log();
  }

  std::string Log() const {
    std::string log;
    base::ReadFileToString(root_->Resolve("/portico.log"), &log);
    return log;
  }

  aptest::HttpResult Request(const std::string& protocol_handler,
                             const std::string& method, const std::string& path,
                             const std::string& body = "",
                             const std::vector<std::string>& headers = {},
                             long timeout_seconds = 30) {
    aptest::HttpRequest request;
    request.timeout_seconds = timeout_seconds;
    request.method = method;
    request.url = router_.Url(protocol_handler) + "/api/v1/" + path;
    request.headers = {"Host: localhost", "X-XSRF-Protection: 1"};
    request.headers.insert(request.headers.end(), headers.begin(),
                           headers.end());
    request.body = body;
    return aptest::HttpFetch(request);
  }
  aptest::HttpResult Get(const std::string& protocol_handler,
                         const std::string& path,
                         const std::vector<std::string>& headers = {}) {
    return Request(protocol_handler, "GET", path, "", headers);
  }

  // The configuration helmsman holds.
  DeviceConfiguration StoredConfiguration() {
    org::salvetto::ap::Controller::ConfigurationProxy proxy(bus_.get());
    std::vector<uint8_t> bytes;
    stavro::ErrorPtr error;
    EXPECT_TRUE(proxy.Get(&bytes, &error));
    DeviceConfiguration configuration;
    EXPECT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    return configuration;
  }
  bool Store(const DeviceConfiguration& configuration) {
    org::salvetto::ap::Controller::ConfigurationProxy proxy(bus_.get());
    std::string bytes = configuration.SerializeAsString();
    stavro::ErrorPtr error;
    return proxy.Set(std::vector<uint8_t>(bytes.begin(), bytes.end()), &error);
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::string old_path_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
  aptest::WebRouterProcess router_;
  std::unique_ptr<aptest::ControllerNode> controller_;
  aptest::ChildProcess fakes_;
  aptest::ChildProcess portico_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_PORTICO_PROCESS_TEST_H_
