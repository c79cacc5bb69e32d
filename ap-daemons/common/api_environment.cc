#include "ap-daemons/common/api_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ap/common/safe_file.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {
namespace api_environment {

const char kZeqClientIdKey[] = "zeq_client_id";
const char kZeqClientSecretKey[] = "zeq_client_secret";
const char kZeqApiKeyKey[] = "zeq_api";
const char kZeqOauthUrlKey[] = "oauth_url";
const char kZeqServiceUrlKey[] = "service_url";
const char kTallyrumUrlKey[] = "tallyrum_url";
const char kOmbrelinUrlKey[] = "ombrelin_url";
const char kOmbrelinApiKeyKey[] = "ombrelin_api_key";

const char kCustomEnvironmentPath[] = "/tmp/custom-api-environment";
const char kApiCredentialsPath[] = "/etc/ap/api-credentials";

}  // namespace api_environment

namespace {

using namespace api_environment;  // NOLINT(build/namespaces)

// A custom environment is far smaller; anything larger is not one.
constexpr off_t kMaxCustomEnvironmentSize = 16 * 1024;

// Reads the custom environment file when it can be trusted. It lies in a
// directory anyone can write to, and its endpoints decide, among others,
// whether the device resets itself: only a regular file owned by root and
// writable by root alone counts, and it is opened so that a link or a FIFO
// planted in its place neither redirects nor blocks the reader.
bool ReadCustomEnvironmentFile(const base::FilePath& path,
                               std::string* contents) {
  base::ScopedFD fd = OpenFileInSharedDirectory(path);
  if (!fd) return false;
  struct stat st;
  bool trusted = fstat(fd.get(), &st) == 0 && st.st_uid == 0 &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                 st.st_size <= kMaxCustomEnvironmentSize;
  if (!trusted) {
    LOG(ERROR) << "Ignoring " << path.string()
               << ": not a regular file owned and only writable by root";
    return false;
  }
  return base::ReadFromFileDescriptorWithMaxSize(fd.get(), contents,
                                                 kMaxCustomEnvironmentSize);
}

// Every key, in the order a custom file is read.
const char* const kAllKeys[] = {
    kZeqClientIdKey,   kZeqClientSecretKey, kZeqApiKeyKey,   kZeqOauthUrlKey,
    kZeqServiceUrlKey, kTallyrumUrlKey,     kOmbrelinUrlKey, kOmbrelinApiKeyKey,
};

// The endpoints of the built-in environments. These hosts are settings of
// the build: this table is the one place that names them.
const std::map<std::string, std::map<std::string, std::string>>&
ApiConfigurationSettingsMap() {
  static const auto* map =
      new std::map<std::string, std::map<std::string, std::string>>{
          {"production",
           {
               {kTallyrumUrlKey,
                "https://tallyrum.quorvane.net/v2/types/"
                "QUILLPANE_ACCESS_POINT/devices/"},
               {kOmbrelinUrlKey, "https://ombrelin.quorvane.net/v2/"},
           }},
          {"canary",
           {
               {kZeqOauthUrlKey, "https://accounts.quorvane.net/o/oauth2/"},
               {kZeqServiceUrlKey, "https://zeq.quorvane.net/zeq/v1/"},
               {kTallyrumUrlKey,
                "https://tallyrum-preprod.quorvane.net/v2/types/"
                "QUILLPANE_ACCESS_POINT/devices/"},
               {kOmbrelinUrlKey, "https://ombrelin-preprod.quorvane.net/v2/"},
           }},
          {"staging",
           {
               {kZeqOauthUrlKey, "https://accounts.quorvane.net/o/oauth2/"},
               {kZeqServiceUrlKey, "https://zeq-staging.quorvane.net/zeq/v1/"},
               {kTallyrumUrlKey,
                "https://tallyrum-staging.quorvane.net/v2/types/"
                "QUILLPANE_ACCESS_POINT/devices/"},
               {kOmbrelinUrlKey, "https://ombrelin-staging.quorvane.net/v2/"},
           }},
          {"testing",
           {
               {kZeqOauthUrlKey, "https://accounts.quorvane.net/o/oauth2/"},
               {kZeqServiceUrlKey, "https://zeq.quorvane.net/zeq/v1/"},
               {kTallyrumUrlKey,
                "https://tallyrum-test.quorvane.net/v2/types/"
                "QUILLPANE_ACCESS_POINT/devices/"},
               {kOmbrelinUrlKey, "https://ombrelin-test.quorvane.net/v2/"},
           }},
      };
  return *map;
}

// The credentials each built-in environment takes from the installed
// credentials file. Production has no cloud-devices values.
std::vector<const char*> CredentialKeys(const std::string& name) {
  if (name == "production") return {kOmbrelinApiKeyKey};
  return {kZeqClientIdKey, kZeqClientSecretKey, kZeqApiKeyKey,
          kOmbrelinApiKeyKey};
}

}  // namespace

ApiEnvironment::ApiEnvironment(const std::string& name)
    : ApiEnvironment(name, base::RootedPath(kCustomEnvironmentPath),
                     base::RootedPath(kApiCredentialsPath)) {}

ApiEnvironment::ApiEnvironment(const std::string& name,
                               const base::FilePath& custom_environment_path,
                               const base::FilePath& credentials_path)
    : name_(name), custom_environment_path_(custom_environment_path) {
  if (name_ == "custom") {
    LoadCustomEnvironment();
    return;
  }
  const auto& kApiConfigurationSettingsMap = ApiConfigurationSettingsMap();
  auto it = kApiConfigurationSettingsMap.find(name_);
  CHECK(it != kApiConfigurationSettingsMap.end())
      << "Unknown API environment: " << name_;
  map_ = it->second;
  LoadCredentials(credentials_path);
}

// static
ApiEnvironment ApiEnvironment::FromDeviceConfiguration(
    const DeviceConfiguration& configuration) {
  return FromDeviceConfiguration(configuration,
                                 base::RootedPath(kCustomEnvironmentPath),
                                 base::RootedPath(kApiCredentialsPath));
}

// static
ApiEnvironment ApiEnvironment::FromDeviceConfiguration(
    const DeviceConfiguration& configuration,
    const base::FilePath& custom_environment_path,
    const base::FilePath& credentials_path) {
  std::string name;
  switch (configuration.api_environment()) {
    case DeviceConfiguration::API_ENVIRONMENT_PRODUCTION:
      name = "production";
      break;
    case DeviceConfiguration::API_ENVIRONMENT_CANARY:
      name = "canary";
      break;
    case DeviceConfiguration::API_ENVIRONMENT_STAGING:
      name = "staging";
      break;
    case DeviceConfiguration::API_ENVIRONMENT_TESTING:
      name = "testing";
      break;
    case DeviceConfiguration::API_ENVIRONMENT_CUSTOM:
      name = "custom";
      break;
    default:
      name = "unknown";
      break;
  }
  return ApiEnvironment(name, custom_environment_path, credentials_path);
}

bool ApiEnvironment::LoadCustomEnvironment() {
  map_.clear();
  usable_ = false;
  stavro::KeyValueStore store;
  std::string contents;
  if (!ReadCustomEnvironmentFile(custom_environment_path_, &contents) ||
      !store.LoadFromString(contents)) {
    LOG(ERROR) << "Unable to load custom configuration";
    return false;
  }
  std::map<std::string, std::string> values;
  for (const char* key : kAllKeys) {
    std::string value;
    if (!store.GetString(key, &value)) {
      LOG(ERROR) << "Custom configuration is corrupt or incomplete";
      return false;
    }
    values[key] = value;
  }
  map_ = std::move(values);
  usable_ = true;
  return true;
}

void ApiEnvironment::LoadCredentials(const base::FilePath& credentials_path) {
  stavro::KeyValueStore store;
  if (!store.Load(credentials_path.string())) {
    LOG(ERROR) << "Unable to load API credentials from "
               << credentials_path.string();
    usable_ = false;
    return;
  }
  for (const char* key : CredentialKeys(name_)) {
    std::string value;
    if (!store.GetString(key, &value) || value.empty()) {
      LOG(ERROR) << "API credentials lack " << key;
      usable_ = false;
      continue;
    }
    map_[key] = value;
  }
}

std::string ApiEnvironment::GetValue(const char* key,
                                     const char* missing_message) const {
  auto it = map_.find(key);
  CHECK(it != map_.end()) << missing_message << name_;
  return it->second;
}

std::string ApiEnvironment::GetZeqClientId() const {
  return GetValue(kZeqClientIdKey, "ZEQ Client Id missing in environment: ");
}

std::string ApiEnvironment::GetZeqClientSecret() const {
  return GetValue(kZeqClientSecretKey,
                  "ZEQ Client Secret missing in environment: ");
}

std::string ApiEnvironment::GetZeqApiKey() const {
  return GetValue(kZeqApiKeyKey, "ZEQ API Key missing in environment: ");
}

std::string ApiEnvironment::GetOauthUrl() const {
  return GetValue(kZeqOauthUrlKey, "ZEQ Oauth URL missing in environment: ");
}

std::string ApiEnvironment::GetServiceUrl() const {
  return GetValue(kZeqServiceUrlKey,
                  "ZEQ Service URL missing in environment: ");
}

std::string ApiEnvironment::GetTallyrumUrl() const {
  return GetValue(kTallyrumUrlKey, "Tallyrum URL missing in environment: ");
}

std::string ApiEnvironment::GetOmbrelinUrl() const {
  return GetValue(kOmbrelinUrlKey, "Ombrelin URL missing in environment: ");
}

std::string ApiEnvironment::GetOmbrelinApiKey() const {
  return GetValue(kOmbrelinApiKeyKey,
                  "Ombrelin API Key missing in environment: ");
}

}  // namespace ap
}  // namespace quorvane
