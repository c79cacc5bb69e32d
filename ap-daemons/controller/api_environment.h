// Names of the cloud API environments a configuration can select.

#ifndef AP_DAEMONS_CONTROLLER_API_ENVIRONMENT_H_
#define AP_DAEMONS_CONTROLLER_API_ENVIRONMENT_H_

#include <map>
#include <string>

#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {
namespace api_environment {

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
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_API_ENVIRONMENT_H_
