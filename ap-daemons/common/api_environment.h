// The cloud environments a node can talk to: production, canary, staging,
// testing, or a custom one read from a file at run time. An environment maps
// the keys below to the endpoints and keys of the cloud-devices registration,
// the device-statistics upload service and the access-point management API.
//
// Environments are built on demand and not kept, so a changed configuration
// or custom file takes effect at the next use.

#ifndef AP_DAEMONS_COMMON_API_ENVIRONMENT_H_
#define AP_DAEMONS_COMMON_API_ENVIRONMENT_H_

#include <map>
#include <string>

#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {
namespace api_environment {

// Keys of an environment.
extern const char kZeqClientIdKey[];
extern const char kZeqClientSecretKey[];
extern const char kZeqApiKeyKey[];
extern const char kZeqOauthUrlKey[];
extern const char kZeqServiceUrlKey[];
extern const char kTallyrumUrlKey[];
extern const char kOmbrelinUrlKey[];
extern const char kOmbrelinApiKeyKey[];

// The custom environment: a key-value file that must hold all eight keys.
extern const char kCustomEnvironmentPath[];
// The client credentials and API keys of the built-in environments: a
// key-value file installed with the system (zeq_client_id,
// zeq_client_secret, zeq_api, ombrelin_api_key), so that no secret lives in
// the programs.
extern const char kApiCredentialsPath[];

// Environment name to the configuration's value; tools that take an
// environment by name look it up here (exact, case-sensitive).
inline const std::map<std::string, DeviceConfiguration::ApiEnvironment>
    kStringApiEnvironment = {
        {"production", DeviceConfiguration::API_ENVIRONMENT_PRODUCTION},
        {"canary", DeviceConfiguration::API_ENVIRONMENT_CANARY},
        {"staging", DeviceConfiguration::API_ENVIRONMENT_STAGING},
        {"testing", DeviceConfiguration::API_ENVIRONMENT_TESTING},
        {"custom", DeviceConfiguration::API_ENVIRONMENT_CUSTOM},
};

}  // namespace api_environment

class ApiEnvironment {
 public:
  // |name| must be a built-in environment or "custom"; anything else is a
  // programming error. The files default to their fixed paths under the
  // filesystem root.
  explicit ApiEnvironment(const std::string& name);
  ApiEnvironment(const std::string& name,
                 const base::FilePath& custom_environment_path,
                 const base::FilePath& credentials_path);

  // The environment the configuration's api_environment selects.
  static ApiEnvironment FromDeviceConfiguration(
      const DeviceConfiguration& configuration);
  static ApiEnvironment FromDeviceConfiguration(
      const DeviceConfiguration& configuration,
      const base::FilePath& custom_environment_path,
      const base::FilePath& credentials_path);

  // Reads the custom file into the map. False (logged) when it can't be
  // read or lacks one of the eight keys; the map is then left empty.
  bool LoadCustomEnvironment();

  // False when the environment lacks a key it should have: a custom file
  // that could not be loaded, or missing installed credentials. Users skip
  // what needs the values of an unusable environment instead of stopping.
  bool IsUsable() const { return usable_; }

  const std::string& name() const { return name_; }
  const std::map<std::string, std::string>& values() const { return map_; }

  // Each getter stops the process when the environment lacks the key:
  // production has only the statistics and management values.
  std::string GetZeqClientId() const;
  std::string GetZeqClientSecret() const;
  std::string GetZeqApiKey() const;
  std::string GetOauthUrl() const;
  std::string GetServiceUrl() const;
  std::string GetTallyrumUrl() const;
  std::string GetOmbrelinUrl() const;
  std::string GetOmbrelinApiKey() const;

 private:
  std::string GetValue(const char* key, const char* missing_message) const;
  void LoadCredentials(const base::FilePath& credentials_path);

  std::string name_;
  std::map<std::string, std::string> map_;
  base::FilePath custom_environment_path_;
  bool usable_ = true;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_API_ENVIRONMENT_H_
