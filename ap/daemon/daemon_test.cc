#include "ap/daemon/daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ap/dbus/connection.h"
#include "ap/dbus/service.h"
#include "ap/syslog/log.h"
#include "ap/vix/clock.h"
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

class SoftwareVersionWatchTest : public aptest::PrivateBusTest {};

TEST_F(SoftwareVersionWatchTest, InstalledFirstThenEachNewVersionOnce) {
  aptest::ScopedTempDir dir;
  std::string release = dir.path() + "/lsb-release";
  FILE* f = std::fopen(release.c_str(), "w");
  std::fputs("QUORVANE_RELEASE_VERSION=1.0\n", f);
  std::fclose(f);

  auto [engine, err] = bus::Connection::Open(bus_daemon_.address());
  ASSERT_FALSE(err);
  ASSERT_EQ(
      engine->RequestName(kUpdateEngineName, bus::kNameFlagDoNotQueue).first,
      bus::kRequestNameReplyPrimaryOwner);
  auto [watcher, watcher_err] = bus::Connection::Open(bus_daemon_.address());
  ASSERT_FALSE(watcher_err);

  syslog::LogCapture log;
  vix::Queue<std::string> versions = WatchSoftwareVersion(watcher, release);
  EXPECT_EQ(versions.Receive(), "1.0");

  auto status = [&](const std::string& version) {
    EXPECT_FALSE(
        engine->Emit("/org/salvetto/UpdateEngine",
                     "org.salvetto.UpdateEngineInterface", "StatusUpdate",
                     {bus::Value::Int64(0), bus::Value::Double(0),
                      bus::Value::String("UPDATE_STATUS_IDLE"),
                      bus::Value::String(version), bus::Value::Int64(0)}));
  };
  // The watch subscribes on its own task: announce until it listens.
  std::optional<std::string> first;
  for (int i = 0; i < 500 && !first; ++i) {
    status("0.5");
    vix::Select(vix::Recv(versions, &first),
                vix::Recv(vix::After(std::chrono::milliseconds(10))));
  }
  EXPECT_EQ(first, "0.5");
  status("0.0.0.0");
  status("0.5");
  EXPECT_FALSE(engine->Emit("/org/salvetto/UpdateEngine",
                            "org.salvetto.UpdateEngineInterface",
                            "StatusUpdate", {bus::Value::String("short")}));
  status("2.0");
  status("2.0");
  status("3.0");
  std::optional<std::string> v;
  vix::Select(vix::Recv(versions, &v),
              vix::Recv(vix::After(std::chrono::seconds(5))));
  EXPECT_EQ(v, "2.0");
  v.reset();
  vix::Select(vix::Recv(versions, &v),
              vix::Recv(vix::After(std::chrono::seconds(5))));
  EXPECT_EQ(v, "3.0");
  EXPECT_TRUE(log.Contains("Unexpected signal body: [short]"));
  watcher->Close();
}

}  // namespace
}  // namespace daemon
}  // namespace ap
}  // namespace quorvane
