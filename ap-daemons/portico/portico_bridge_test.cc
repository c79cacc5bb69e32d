// The real portico behind the real web router in a network namespace of
// the test's own, answering requests that name the node by the address of
// a bridge while the bridges are deleted and made again, as turning the
// guest network off and on does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/portico/portico_process_test.h"
#include "testing/http_client.h"
#include "testing/privileged.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::HttpResult;

class PorticoBridgeTest : public PorticoProcessTest {
 protected:
  void SetUp() override {
    // First, while the process has one thread; portico and the router
    // start in it.
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    ASSERT_NO_FATAL_FAILURE(PorticoProcessTest::SetUp());
  }

  void TearDown() override {
    if (namespace_->entered()) PorticoProcessTest::TearDown();
    namespace_.reset();
  }

  bool MakeBridge(const std::string& bridge, const std::string& address) {
    return namespace_->Ip({"link", "add", bridge, "type", "bridge"}) &&
           namespace_->Ip({"addr", "add", address + "/24", "dev", bridge}) &&
           namespace_->Ip({"link", "set", bridge, "up"});
  }

  // welcome-mat on |listener| with |host| as the Host header.
  HttpResult ByAddress(const std::string& listener, const std::string& host) {
    aptest::HttpRequest request;
    request.url = router_.Url(listener) + "/api/v1/welcome-mat";
    request.headers = {"Host: " + host};
    return aptest::HttpFetch(request);
  }

  // Asks until the answer has |status|; portico hears of the kernel's
  // change a moment after it.
  bool AwaitStatus(const std::string& listener, const std::string& host,
                   long status) {
    for (int i = 0; i < 500; ++i) {
      if (ByAddress(listener, host).status == status) return true;
      usleep(20000);
    }
    return false;
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
};

TEST_F(PorticoBridgeTest, RequestsByAddressAreServedAfterABridgeIsMadeAgain) {
  ASSERT_TRUE(MakeBridge("br-lan", "192.168.86.1"));
  ASSERT_NO_FATAL_FAILURE(StartController({}));
  // No guest bridge while portico starts.
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  EXPECT_TRUE(AwaitStatus("http", "192.168.86.1", 200)) << Log();
  EXPECT_EQ(ByAddress("http-guest", "192.168.87.1").status, 400);
  ASSERT_TRUE(MakeBridge("br-guest", "192.168.87.1"));
  EXPECT_TRUE(AwaitStatus("http-guest", "192.168.87.1", 200)) << Log();

  const struct {
    const char* bridge;
    const char* address;
    const char* listener;
  } kBridges[] = {
      {"br-lan", "192.168.86.1", "http"},
      {"br-guest", "192.168.87.1", "http-guest"},
      {"br-lan", "192.168.86.1", "http"},
  };
  for (const auto& b : kBridges) {
    ASSERT_TRUE(namespace_->Ip({"link", "del", b.bridge}));
    // Gone with its bridge.
    EXPECT_TRUE(AwaitStatus(b.listener, b.address, 400)) << b.bridge;
    ASSERT_TRUE(MakeBridge(b.bridge, b.address));
    EXPECT_TRUE(AwaitStatus(b.listener, b.address, 200)) << b.bridge;
    // The guest listener takes the LAN's address too.
    EXPECT_EQ(ByAddress("http-guest", "192.168.86.1").status, 200);
  }
  EXPECT_TRUE(portico_.IsRunning());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
