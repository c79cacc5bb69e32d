#include "ap-daemons/common/setup_network.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {
namespace {

class SetupNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    path_ = temp_dir_.GetPath().string() + "/setup-network";
  }

  base::ScopedTempDir temp_dir_;
  std::string path_;
};

TEST_F(SetupNetworkTest, ReadsBothKeysVerbatim) {
  ASSERT_TRUE(base::WriteFile(
      path_, "PSK=\"quoted pass\"\nOTHER=1\nSSID=Setup-1A2B\n"));
  std::string ssid;
  std::string psk;
  GetSetupNetworkCredentials(path_, &ssid, &psk);
  EXPECT_EQ("Setup-1A2B", ssid);
  EXPECT_EQ("\"quoted pass\"", psk);
}

TEST_F(SetupNetworkTest, DefaultPathIsUnderTheFilesystemRoot) {
  const std::string root = temp_dir_.GetPath();
  ASSERT_TRUE(base::CreateDirectory(root + "/var/cache/ap"));
  ASSERT_TRUE(base::WriteFile(root + "/var/cache/ap/setup-network",
                              "SSID=rooted\nPSK=secret12\n"));
  ASSERT_EQ(0, setenv("AP_FILESYSTEM_ROOT", root.c_str(), 1));
  std::string ssid;
  std::string psk;
  GetSetupNetworkCredentials(&ssid, &psk);
  unsetenv("AP_FILESYSTEM_ROOT");
  EXPECT_EQ("rooted", ssid);
  EXPECT_EQ("secret12", psk);
}

using SetupNetworkDeathTest = SetupNetworkTest;

TEST_F(SetupNetworkDeathTest, MissingFileOrKeyStopsTheProcess) {
  std::string ssid;
  std::string psk;
  EXPECT_DEATH(GetSetupNetworkCredentials(path_, &ssid, &psk),
               "Failed to load configuration");
  ASSERT_TRUE(base::WriteFile(path_, "SSID=only\n"));
  EXPECT_DEATH(GetSetupNetworkCredentials(path_, &ssid, &psk),
               "Missing setup network PSK");
  ASSERT_TRUE(base::WriteFile(path_, "PSK=only-psk\n"));
  EXPECT_DEATH(GetSetupNetworkCredentials(path_, &ssid, &psk),
               "Missing setup network SSID");
}

TEST(IsSetupActiveTest, PresenceOfSsidAndPassphraseCounts) {
  DeviceConfiguration config;
  EXPECT_TRUE(IsSetupActive(config));
  config.mutable_wireless_network()->set_ssid("Home");
  EXPECT_TRUE(IsSetupActive(config));
  config.mutable_wireless_network()->clear_ssid();
  config.mutable_wireless_network()->set_primary_psk("passphrase");
  EXPECT_TRUE(IsSetupActive(config));
  config.mutable_wireless_network()->set_ssid("Home");
  EXPECT_FALSE(IsSetupActive(config));
  config.mutable_wireless_network()->set_ssid("");
  config.mutable_wireless_network()->set_primary_psk("");
  EXPECT_FALSE(IsSetupActive(config));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
