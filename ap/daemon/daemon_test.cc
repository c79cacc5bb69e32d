#include "ap/daemon/daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ap/dbus/connection.h"
#include "ap/syslog/log.h"
#include "ap/vix/clock.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_update_engine.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace daemon {
namespace {

TEST(SoftwareVersionTest, ReleaseFiles) {
  aptest::ScopedTempDir dir;
  struct Case {
    std::string contents;
    std::string version;
  } cases[] = {
      {"DISTRIB_ID=x\nQUORVANE_RELEASE_VERSION=1.2=3\nQUORVANE_RELEASE_VERSION="
       "9\n",
       "1.2=3"},
      {"QUORVANE_RELEASE_VERSION_X=9\nQUORVANE_RELEASE_VERSION=12.0\r\n",
       "12.0"},
      {"QUORVANE_RELEASE_VERSION\nOTHER=1\n", ""},
      {"QUORVANE_RELEASE_VERSION=", ""},
      {"", ""},
  };
  std::string path = dir.path() + "/lsb-release";
  for (const Case& c : cases) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(c.contents.c_str(), f);
    std::fclose(f);
    EXPECT_EQ(GetInstalledSoftwareVersion(path), c.version) << c.contents;
  }
  syslog::LogCapture log;
  EXPECT_EQ(GetInstalledSoftwareVersion(dir.path() + "/missing"), "");
  EXPECT_TRUE(log.Contains("Failed to read file: open " + dir.path() +
                           "/missing: No such file or directory"));
}

// The watch against the update-engine fake.
class SoftwareVersionWatchTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(),
                                   {aptest::FakeUpdateEngine::kName}));
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }
  void TearDown() override {
    fakes_.Terminate();
    bus_->ShutdownAndBlock();
    aptest::PrivateBusTest::TearDown();
  }

  // The update engine announces |version| as the new one.
  void Announce(const std::string& version) {
    ASSERT_TRUE(fakes_client_->SetValue(aptest::FakeUpdateEngine::kName,
                                        "new_version", version));
    ASSERT_TRUE(fakes_client_->CallFakeMethod(
        aptest::FakeUpdateEngine::kPath,
        aptest::FakeUpdateEngine::kControlInterface, "EmitStatusUpdate"));
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
};

std::optional<std::string> NextVersion(const vix::Queue<std::string>& versions,
                                       vix::Duration wait) {
  std::optional<std::string> v;
  vix::Select(vix::Recv(versions, &v), vix::Recv(vix::After(wait)));
  return v;
}

TEST_F(SoftwareVersionWatchTest, InstalledFirstThenEachNewVersionOnce) {
  aptest::ScopedTempDir dir;
  std::string release = dir.path() + "/lsb-release";
  FILE* f = std::fopen(release.c_str(), "w");
  std::fputs("QUORVANE_RELEASE_VERSION=1.0\n", f);
  std::fclose(f);
  auto [watcher, err] = bus::Connection::Open(bus_daemon_.address());
  ASSERT_FALSE(err);

  vix::Queue<std::string> versions = WatchSoftwareVersion(watcher, release);
  EXPECT_EQ(versions.Receive(), "1.0");
  // The watch subscribes on its own task: announce until it listens.
  std::optional<std::string> first;
  for (int i = 0; i < 500 && !first; ++i) {
    Announce("0.5");
    first = NextVersion(versions, std::chrono::milliseconds(10));
  }
  EXPECT_EQ(first, "0.5");
  // "No new version" and a repeat of the last version add nothing.
  for (const char* version : {"0.0.0.0", "0.5", "2.0", "2.0", "3.0"})
    Announce(version);
  EXPECT_EQ(NextVersion(versions, std::chrono::seconds(5)), "2.0");
  EXPECT_EQ(NextVersion(versions, std::chrono::seconds(5)), "3.0");
  watcher->Close();
}

}  // namespace
}  // namespace daemon
}  // namespace ap
}  // namespace quorvane
