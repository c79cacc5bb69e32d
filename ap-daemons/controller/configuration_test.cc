#include "ap-daemons/controller/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {
namespace {

constexpr char kSetupSsid[] = "Setup-1A2B";
constexpr char kSetupPsk[] = "per-device-secret";

class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    paths_.defaults = temp_dir_.GetPath().string() + "/defaults.pbf";
    paths_.setup_network = temp_dir_.GetPath().string() + "/setup-network";
    paths_.legacy_av_configuration =
        temp_dir_.GetPath().string() + "/av-configuration";
    WriteSetupNetwork(std::string("SSID=") + kSetupSsid + "\nPSK=" + kSetupPsk +
                      "\n");
  }

  void WriteSetupNetwork(const std::string& content) {
    ASSERT_TRUE(base::WriteFile(paths_.setup_network, content));
  }
  void WriteLegacyAv(const std::string& content) {
    ASSERT_TRUE(base::WriteFile(paths_.legacy_av_configuration, content));
  }

  // A configuration that every step changes when it runs.
  static DeviceConfiguration OldConfiguration() {
    DeviceConfiguration config;
    config.mutable_wireless_network()->set_ssid(kSetupSsid);
    config.mutable_wireless_network()->set_primary_psk(kSetupPsk);
    AddRule(&config, 1000, 2000, 1000);
    AddRule(&config, 80, 80, 8080);
    AddRule(&config, 1000, 2000, 3000);
    AddRule(&config, 5000, 5000, 5000);
    config.set_light_intensity(20);
    return config;
  }

  static void AddRule(DeviceConfiguration* config, int wan_start, int wan_end,
                      int lan_start) {
    auto* rule = config->add_port_forwarding();
    rule->set_wan_start_port(wan_start);
    rule->set_wan_end_port(wan_end);
    rule->set_lan_start_port(lan_start);
    rule->set_lan_ip_address("192.168.86.20");
  }

  static std::vector<int> RuleStarts(const DeviceConfiguration& config) {
    std::vector<int> starts;
    for (const auto& rule : config.port_forwarding()) {
      starts.push_back(rule.wan_start_port() * 100000 + rule.lan_start_port());
    }
    return starts;
  }

  // The upgrade steps that ran while |capture| lived.
  static std::vector<std::string> Steps(
      const logging::ScopedLogCapture& capture) {
    std::vector<std::string> steps;
    for (const logging::LogRecord& record : capture.records()) {
      if (record.message.rfind("Upgrade step: ", 0) == 0) {
        steps.push_back(record.message.substr(14));
      }
    }
    return steps;
  }

  static int CountMessages(const logging::ScopedLogCapture& capture,
                           const std::string& message) {
    int count = 0;
    for (const logging::LogRecord& record : capture.records()) {
      if (record.message == message) ++count;
    }
    return count;
  }

  base::ScopedTempDir temp_dir_;
  Configuration::Paths paths_;
};

TEST_F(ConfigurationTest, WithoutVersionRunsAllSteps) {
  WriteLegacyAv(std::string("\x08\x37", 2));  // Field 1 = 55.
  Configuration configuration(paths_);
  logging::ScopedLogCapture capture;
  ASSERT_TRUE(configuration.Parse(OldConfiguration().SerializeAsString()));
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3", "4", "5"}),
            Steps(capture));

  const DeviceConfiguration& result = configuration.device_configuration();
  EXPECT_EQ(6, result.version());
  EXPECT_TRUE(result.has_enable_upnp() && result.enable_upnp());
  EXPECT_TRUE(result.has_enable_traffic_acceleration() &&
              result.enable_traffic_acceleration());
  EXPECT_FALSE(result.has_wireless_network());
  EXPECT_EQ((std::vector<int>{1000 * 100000 + 1000, 80 * 100000 + 8080,
                              5000 * 100000 + 5000}),
            RuleStarts(result));
  EXPECT_EQ(1, CountMessages(capture, "Removed invalid port forwarding rule"));
  EXPECT_EQ(55, result.light_intensity());

  // Stored and read back, it stays at version 6 and runs no step again.
  const std::string path =
      temp_dir_.GetPath().string() + "/device-configuration";
  ASSERT_TRUE(configuration.Save(path));
  Configuration reloaded(paths_);
  logging::ScopedLogCapture reload_capture;
  ASSERT_TRUE(reloaded.Load(path));
  EXPECT_TRUE(Steps(reload_capture).empty());
  EXPECT_EQ(result.SerializeAsString(),
            reloaded.device_configuration().SerializeAsString());
}

// The configuration holds the network passphrases: a save replaces the
// file atomically and only the owner may read the new one.
TEST_F(ConfigurationTest, SaveReplacesTheFileReadableByItsOwnerOnly) {
  const std::string path =
      temp_dir_.GetPath().string() + "/device-configuration";
  ASSERT_TRUE(base::WriteFile(path, "old contents", 0644));
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));

  Configuration configuration(paths_);
  configuration.mutable_device_configuration()
      ->mutable_wireless_network()
      ->set_primary_psk("a passphrase");
  ASSERT_TRUE(configuration.Save(path));
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(0600u, after.st_mode & 07777);
  EXPECT_NE(before.st_ino, after.st_ino);
  Configuration reloaded(paths_);
  ASSERT_TRUE(reloaded.Load(path));
  EXPECT_EQ("a passphrase",
            reloaded.device_configuration().wireless_network().primary_psk());
}

TEST_F(ConfigurationTest, VersionFourRunsOnlyStepsFourAndFive) {
  WriteLegacyAv(std::string("\x08\x37", 2));
  DeviceConfiguration config = OldConfiguration();
  config.set_version(4);
  Configuration configuration(paths_);
  logging::ScopedLogCapture capture;
  ASSERT_TRUE(configuration.Parse(config.SerializeAsString()));
  EXPECT_EQ((std::vector<std::string>{"4", "5"}), Steps(capture));

  const DeviceConfiguration& result = configuration.device_configuration();
  EXPECT_EQ(6, result.version());
  EXPECT_FALSE(result.has_enable_upnp());
  EXPECT_FALSE(result.has_enable_traffic_acceleration());
  EXPECT_TRUE(result.has_wireless_network());
  EXPECT_EQ(3, result.port_forwarding_size());
  EXPECT_EQ(55, result.light_intensity());
}

TEST_F(ConfigurationTest, NewerOrNegativeVersionRunsNoStep) {
  WriteLegacyAv(std::string("\x08\x37", 2));
  // Without the set-up network file step 2 would stop the process.
  ASSERT_TRUE(base::DeleteFile(paths_.setup_network));
  for (int version : {6, 9, -1}) {
    SCOPED_TRACE(version);
    DeviceConfiguration config = OldConfiguration();
    config.set_version(version);
    Configuration configuration(paths_);
    logging::ScopedLogCapture capture;
    ASSERT_TRUE(configuration.Parse(config.SerializeAsString()));
    EXPECT_TRUE(Steps(capture).empty());
    DeviceConfiguration expected = config;
    expected.set_version(6);
    EXPECT_EQ(expected.SerializeAsString(),
              configuration.device_configuration().SerializeAsString());
  }
}

TEST_F(ConfigurationTest, PresentSwitchesStay) {
  DeviceConfiguration config;
  config.set_enable_upnp(false);
  config.set_enable_traffic_acceleration(false);
  Configuration configuration(paths_);
  ASSERT_TRUE(configuration.Parse(config.SerializeAsString()));
  EXPECT_TRUE(configuration.device_configuration().has_enable_upnp());
  EXPECT_FALSE(configuration.device_configuration().enable_upnp());
  EXPECT_TRUE(
      configuration.device_configuration().has_enable_traffic_acceleration());
  EXPECT_FALSE(
      configuration.device_configuration().enable_traffic_acceleration());
}

TEST_F(ConfigurationTest, OnlyExactSetupCredentialsAreRemoved) {
  struct Case {
    const char* ssid;
    const char* psk;
    bool removed;
  } cases[] = {
      {kSetupSsid, kSetupPsk, true},
      {"setup", "Harborlit", true},
      {"setup", "harborlit", false},
      {"setup", "other-passphrase", false},
      {kSetupSsid, "other-passphrase", false},
      {"Home", kSetupPsk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + "/" + c.psk);
    DeviceConfiguration config;
    config.mutable_wireless_network()->set_ssid(c.ssid);
    config.mutable_wireless_network()->set_primary_psk(c.psk);
    config.mutable_wireless_network()->set_enable_band_steering(false);
    Configuration configuration(paths_);
    ASSERT_TRUE(configuration.Parse(config.SerializeAsString()));
    EXPECT_EQ(!c.removed,
              configuration.device_configuration().has_wireless_network());
  }
}

TEST_F(ConfigurationTest, LightIntensityImport) {
  struct Case {
    const char* what;
    bool file;
    std::string content;
    bool configured;
    int expected;
  } cases[] = {
      {"replaces the configured value", true, std::string("\x08\x37", 2), true,
       55},
      {"sets an absent value", true, std::string("\x08\x37", 2), false, 55},
      {"low 32 bits of a long number", true,
       std::string("\x08\x85\x80\x80\x80\x10", 6), true, 5},
      {"missing file keeps the configured value", false, "", true, 20},
      {"missing file keeps the default", false, "", false, 30},
      {"empty file", true, "", true, 20},
      {"another first field", true, std::string("\x10\x37", 2), true, 20},
      {"truncated number", true, std::string("\x08\x80", 2), true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::DeleteFile(paths_.legacy_av_configuration);
    if (c.file) WriteLegacyAv(c.content);
    DeviceConfiguration config;
    if (c.configured) config.set_light_intensity(20);
    Configuration configuration(paths_);
    ASSERT_TRUE(configuration.Parse(config.SerializeAsString()));
    EXPECT_EQ(c.expected,
              configuration.device_configuration().light_intensity());
  }
}

TEST_F(ConfigurationTest, ParseAndLoadFailures) {
  Configuration configuration(paths_);
  configuration.mutable_device_configuration()->set_light_intensity(77);
  logging::ScopedLogCapture capture;
  EXPECT_FALSE(configuration.Parse("\x0a\x05\x01"));  // Truncated field.
  EXPECT_EQ(1, CountMessages(
                   capture, "Unable to parse serialized device configuration"));
  EXPECT_FALSE(configuration.Load(temp_dir_.GetPath().string() + "/missing"));
  EXPECT_EQ(1, CountMessages(
                   capture, "Unable to parse serialized device configuration"));
}

TEST_F(ConfigurationTest, DefaultsCountAsUpgraded) {
  DeviceConfiguration defaults;
  defaults.mutable_local_network()->set_ip_address("192.168.86.1");
  ASSERT_TRUE(base::WriteFile(paths_.defaults, defaults.SerializeAsString()));
  Configuration configuration(paths_);
  configuration.LoadDefaults();
  EXPECT_EQ(6, configuration.device_configuration().version());
  EXPECT_FALSE(configuration.device_configuration().has_enable_upnp());
  EXPECT_EQ("192.168.86.1",
            configuration.device_configuration().local_network().ip_address());

  Configuration copy(paths_);
  copy.CopyFrom(configuration);
  EXPECT_EQ(configuration.device_configuration().SerializeAsString(),
            copy.device_configuration().SerializeAsString());
}

using ConfigurationDeathTest = ConfigurationTest;

TEST_F(ConfigurationDeathTest, StartUpInputIsRequired) {
  Configuration configuration(paths_);
  EXPECT_DEATH(configuration.LoadDefaults(), "defaults");
  ASSERT_TRUE(base::WriteFile(paths_.defaults, "\x0a\x05\x01"));
  EXPECT_DEATH(configuration.LoadDefaults(), "defaults");
}

// Step 2 needs the set-up network file; an older configuration that arrives
// while it is missing or incomplete is refused, not fatal.
TEST_F(ConfigurationTest, UpgradeWithoutSetupNetworkIsRefused) {
  const std::string old = OldConfiguration().SerializeAsString();
  struct {
    const char* contents;  // Null: no file.
    const char* reason;
  } cases[] = {
      {"SSID=only\n", "Missing setup network PSK"},
      {"PSK=only-a-passphrase\n", "Missing setup network SSID"},
      {nullptr, "Failed to load configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.contents) {
      WriteSetupNetwork(c.contents);
    } else {
      ASSERT_TRUE(base::DeleteFile(paths_.setup_network));
    }
    Configuration configuration(paths_);
    logging::ScopedLogCapture capture;
    EXPECT_FALSE(configuration.Parse(old));
    EXPECT_EQ(1, CountMessages(capture,
                               std::string("Unable to upgrade the "
                                           "configuration: ") +
                                   c.reason));
  }
  // An up-to-date configuration runs no step and needs no file.
  DeviceConfiguration current;
  current.set_version(6);
  EXPECT_TRUE(Configuration(paths_).Parse(current.SerializeAsString()));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
