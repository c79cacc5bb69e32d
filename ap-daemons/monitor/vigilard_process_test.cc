#include "ap-daemons/monitor/vigilard_process_test.h"

#include <gtest/gtest.h>

#include <iterator>

#include "ap-daemons/monitor/monitor_daemon.h"
#include "ap-daemons/monitor/monitor_test_util.h"
#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {
namespace monitor_test {

void VigilardProcessTest::TearDown() {
  StopProcesses();
  aptest::PrivateBusTest::TearDown();
}

void VigilardProcessTest::SetUpRootAndBus() {
  root_ = std::make_unique<aptest::TempFilesystemRoot>();
  ASSERT_TRUE(root_->CreateDirectory("/var/lib/ap/monitor"));
  bus_ = std::make_shared<dbus::Bus>();
  ASSERT_TRUE(bus_->Connect());
  fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
}

void VigilardProcessTest::StartFakesAndHelmsman(
    const std::vector<std::string>& extra_fakes) {
  std::vector<std::string> fakes(std::begin(kControllerFakes),
                                 std::end(kControllerFakes));
  fakes.insert(fakes.end(), extra_fakes.begin(), extra_fakes.end());
  ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), fakes));
  ASSERT_TRUE(StartHelmsman(&helmsman_, bus_.get(), *root_));
}

void VigilardProcessTest::StartVigilard(bool fake_nl80211) {
  if (fake_nl80211) aptest::UseFakeNl80211(true);
  ASSERT_TRUE(StartDaemon(&vigilard_, bus_.get(), "ap-daemons/monitor/vigilard",
                          "", kMonitorServiceName, StderrPath()))
      << Stderr();
}

void VigilardProcessTest::StopProcesses() {
  aptest::UseFakeNl80211(false);
  vigilard_.Terminate();
  helmsman_.Terminate();
  fakes_.Terminate();
  if (bus_) bus_->ShutdownAndBlock();
  root_.reset();
}

std::string VigilardProcessTest::StderrPath() const {
  return root_->Resolve("/vigilard.stderr");
}

std::string VigilardProcessTest::Stderr() const {
  return ReadFile(StderrPath());
}

std::string VigilardProcessTest::ReadFile(const std::string& path) {
  std::string contents;
  base::ReadFileToString(base::FilePath(path), &contents);
  return contents;
}

}  // namespace monitor_test
}  // namespace ap
}  // namespace quorvane
