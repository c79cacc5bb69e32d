#include "ap-daemons/common/api_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "platform/base/file_util.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Pair;
using ::testing::StartsWith;

// The credentials file as the build installs it.
std::string InstalledCredentials() {
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(AP_API_CREDENTIALS_FILE, &contents));
  return contents;
}

std::vector<std::string> Keys(const ApiEnvironment& environment) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : environment.values()) keys.push_back(key);
  return keys;
}

constexpr char kCompleteCustomFile[] =
    "zeq_client_id=custom-id\n"
    "zeq_client_secret=custom-secret\n"
    "zeq_api=custom-api\n"
    "oauth_url=https://oauth.example/\n"
    "service_url=https://zeq.example/\n"
    "tallyrum_url=https://stats.example/\n"
    "ombrelin_url=https://manage.example/v2/\n"
    "ombrelin_api_key=custom-manage-key\n"
    "unrelated=ignored\n";

class ApiEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.WriteFile(api_environment::kApiCredentialsPath,
                                InstalledCredentials()));
  }

  aptest::TempFilesystemRoot root_;
};

TEST_F(ApiEnvironmentTest, BuiltInEnvironments) {
  const std::vector<std::string> kAllKeys = {
      "oauth_url",    "ombrelin_api_key", "ombrelin_url",  "service_url",
      "tallyrum_url", "zeq_api",          "zeq_client_id", "zeq_client_secret"};
  std::map<std::string, std::string> shared;
  for (const std::string name : {"canary", "staging", "testing"}) {
    SCOPED_TRACE(name);
    ApiEnvironment environment(name);
    EXPECT_TRUE(environment.IsUsable());
    EXPECT_EQ(name, environment.name());
    EXPECT_EQ(kAllKeys, Keys(environment));
    EXPECT_EQ(72u, environment.GetZeqClientId().size());
    EXPECT_EQ(24u, environment.GetZeqClientSecret().size());
    EXPECT_EQ(39u, environment.GetZeqApiKey().size());
    EXPECT_EQ(39u, environment.GetOmbrelinApiKey().size());
    EXPECT_THAT(environment.GetTallyrumUrl(),
                EndsWith("/v2/types/QUILLPANE_ACCESS_POINT/devices/"));
    EXPECT_THAT(environment.GetOmbrelinUrl(), EndsWith("/v2/"));
    EXPECT_THAT(environment.GetOauthUrl(), StartsWith("https://"));
    EXPECT_THAT(environment.GetServiceUrl(), StartsWith("https://"));
    // The credentials are the same in every environment that has them.
    for (const char* key : {"zeq_client_id", "zeq_client_secret", "zeq_api",
                            "ombrelin_api_key", "oauth_url"}) {
      auto [it, inserted] = shared.emplace(key, environment.values().at(key));
      EXPECT_EQ(it->second, environment.values().at(key)) << key;
    }
  }
  // Staging has its own cloud-devices endpoint, the others production's.
  EXPECT_EQ(ApiEnvironment("canary").GetServiceUrl(),
            ApiEnvironment("testing").GetServiceUrl());
  EXPECT_NE(ApiEnvironment("canary").GetServiceUrl(),
            ApiEnvironment("staging").GetServiceUrl());

  ApiEnvironment production("production");
  EXPECT_TRUE(production.IsUsable());
  EXPECT_THAT(Keys(production),
              ElementsAre("ombrelin_api_key", "ombrelin_url", "tallyrum_url"));
  EXPECT_EQ(shared["ombrelin_api_key"], production.GetOmbrelinApiKey());

  // Four distinct statistics and management endpoints.
  std::set<std::string> tallyrum, ombrelin;
  for (const std::string name :
       {"production", "canary", "staging", "testing"}) {
    tallyrum.insert(ApiEnvironment(name).GetTallyrumUrl());
    ombrelin.insert(ApiEnvironment(name).GetOmbrelinUrl());
  }
  EXPECT_EQ(4u, tallyrum.size());
  EXPECT_EQ(4u, ombrelin.size());
}

TEST_F(ApiEnvironmentTest, FromDeviceConfiguration) {
  const std::vector<std::pair<DeviceConfiguration::ApiEnvironment, std::string>>
      kCases = {
          {DeviceConfiguration::API_ENVIRONMENT_PRODUCTION, "production"},
          {DeviceConfiguration::API_ENVIRONMENT_CANARY, "canary"},
          {DeviceConfiguration::API_ENVIRONMENT_STAGING, "staging"},
          {DeviceConfiguration::API_ENVIRONMENT_TESTING, "testing"},
          {DeviceConfiguration::API_ENVIRONMENT_CUSTOM, "custom"},
      };
  for (const auto& [value, name] : kCases) {
    DeviceConfiguration configuration;
    configuration.set_api_environment(value);
    EXPECT_EQ(name,
              ApiEnvironment::FromDeviceConfiguration(configuration).name());
    // The name table goes the other way.
    EXPECT_EQ(value, api_environment::kStringApiEnvironment.at(name));
  }
  EXPECT_EQ(5u, api_environment::kStringApiEnvironment.size());
  EXPECT_EQ(
      "production",
      ApiEnvironment::FromDeviceConfiguration(DeviceConfiguration()).name());
}

TEST_F(ApiEnvironmentTest, CustomEnvironmentFile) {
  struct Case {
    const char* name;
    bool present;
    std::string contents;
    bool usable;
  };
  std::string seven_keys = kCompleteCustomFile;
  seven_keys.erase(seven_keys.find("zeq_api="),
                   std::string("zeq_api=custom-api\n").size());
  const Case kCases[] = {
      {"complete, other keys ignored", true, kCompleteCustomFile, true},
      {"absent", false, "", false},
      {"empty", true, "", false},
      {"seven of eight keys", true, seven_keys, false},
      // A line without an equals sign is skipped, as in every key-value
      // file: the other keys still count.
      {"line without equals sign", true,
       std::string(kCompleteCustomFile) + "garbage\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::DeleteFile(root_.Resolve(api_environment::kCustomEnvironmentPath));
    if (c.present) {
      ASSERT_TRUE(
          root_.WriteFile(api_environment::kCustomEnvironmentPath, c.contents));
    }
    DeviceConfiguration configuration;
    configuration.set_api_environment(
        DeviceConfiguration::API_ENVIRONMENT_CUSTOM);
    ApiEnvironment environment =
        ApiEnvironment::FromDeviceConfiguration(configuration);
    EXPECT_EQ("custom", environment.name());
    EXPECT_EQ(c.usable, environment.IsUsable());
    if (!c.usable) {
      EXPECT_TRUE(environment.values().empty());
      continue;
    }
    EXPECT_EQ(8u, environment.values().size());
    EXPECT_EQ("custom-id", environment.GetZeqClientId());
    EXPECT_EQ("custom-secret", environment.GetZeqClientSecret());
    EXPECT_EQ("custom-api", environment.GetZeqApiKey());
    EXPECT_EQ("https://oauth.example/", environment.GetOauthUrl());
    EXPECT_EQ("https://zeq.example/", environment.GetServiceUrl());
    EXPECT_EQ("https://stats.example/", environment.GetTallyrumUrl());
    EXPECT_EQ("https://manage.example/v2/", environment.GetOmbrelinUrl());
    EXPECT_EQ("custom-manage-key", environment.GetOmbrelinApiKey());
  }
}

// The custom file lies in a directory anyone can write to: only a regular
// file of root's that no one else can write is read, and nothing planted
// there blocks or redirects the reader.
TEST_F(ApiEnvironmentTest, UntrustedCustomFilesAreRefused) {
  const std::string path =
      root_.Resolve(api_environment::kCustomEnvironmentPath);
  const std::string elsewhere = root_.Resolve("/elsewhere");
  ASSERT_TRUE(root_.WriteFile("/elsewhere", kCompleteCustomFile));
  struct Case {
    const char* name;
    std::function<bool()> plant;
  } cases[] = {
      {"symbolic link to a complete file",
       [&] { return symlink(elsewhere.c_str(), path.c_str()) == 0; }},
      {"group-writable",
       [&] {
         return root_.WriteFile(api_environment::kCustomEnvironmentPath,
                                kCompleteCustomFile) &&
                chmod(path.c_str(), 0664) == 0;
       }},
      {"writable by others",
       [&] {
         return root_.WriteFile(api_environment::kCustomEnvironmentPath,
                                kCompleteCustomFile) &&
                chmod(path.c_str(), 0646) == 0;
       }},
      {"owned by another user",
       [&] {
         return root_.WriteFile(api_environment::kCustomEnvironmentPath,
                                kCompleteCustomFile) &&
                chown(path.c_str(), 1000, 1000) == 0;
       }},
      {"FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; }},
      {"directory", [&] { return mkdir(path.c_str(), 0700) == 0; }},
      {"oversized",
       [&] {
         return root_.WriteFile(api_environment::kCustomEnvironmentPath,
                                std::string(kCompleteCustomFile) + "padding=" +
                                    std::string(64 * 1024, 'x') + "\n");
       }},
  };
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("ownership can only be tested as root");
  }
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(path).parent_path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::DeletePathRecursively(base::FilePath(path));
    ASSERT_TRUE(c.plant());
    ApiEnvironment environment("custom");
    EXPECT_FALSE(environment.IsUsable());
    EXPECT_TRUE(environment.values().empty());
  }
}

// The custom file is read again by every environment built, so a change
// takes effect at the next use.
TEST_F(ApiEnvironmentTest, CustomFileReadAtEachUse) {
  ASSERT_TRUE(root_.WriteFile(api_environment::kCustomEnvironmentPath,
                              kCompleteCustomFile));
  EXPECT_EQ("https://stats.example/",
            ApiEnvironment("custom").GetTallyrumUrl());
  std::string changed = kCompleteCustomFile;
  changed.replace(changed.find("stats.example"), 13, "stats2.example");
  ASSERT_TRUE(
      root_.WriteFile(api_environment::kCustomEnvironmentPath, changed));
  EXPECT_EQ("https://stats2.example/",
            ApiEnvironment("custom").GetTallyrumUrl());
}

TEST_F(ApiEnvironmentTest, MissingCredentialsMakeTheEnvironmentUnusable) {
  base::DeleteFile(root_.Resolve(api_environment::kApiCredentialsPath));
  ApiEnvironment staging("staging");
  EXPECT_FALSE(staging.IsUsable());
  EXPECT_EQ(0u, staging.values().count("zeq_client_secret"));
  // The endpoints are still known.
  EXPECT_THAT(staging.GetTallyrumUrl(), StartsWith("https://"));

  ASSERT_TRUE(root_.WriteFile(api_environment::kApiCredentialsPath,
                              "ombrelin_api_key=k\n"));
  EXPECT_TRUE(ApiEnvironment("production").IsUsable());
  EXPECT_FALSE(ApiEnvironment("testing").IsUsable());
}

using ApiEnvironmentDeathTest = ApiEnvironmentTest;

TEST_F(ApiEnvironmentDeathTest, MissingKeyOrUnknownNameIsFatal) {
  ApiEnvironment production("production");
  EXPECT_DEATH(production.GetZeqClientSecret(),
               "ZEQ Client Secret missing in environment: production");
  EXPECT_DEATH(production.GetServiceUrl(),
               "ZEQ Service URL missing in environment: production");
  EXPECT_DEATH(ApiEnvironment("unknown"), "kApiConfigurationSettingsMap");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
