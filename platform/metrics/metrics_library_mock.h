#ifndef PLATFORM_METRICS_METRICS_LIBRARY_MOCK_H_
#define PLATFORM_METRICS_METRICS_LIBRARY_MOCK_H_

#include <gmock/gmock.h>

#include <string>

#include "platform/metrics/metrics_library.h"

namespace metrics {

class MetricsLibraryMock : public MetricsLibraryInterface {
 public:
  MOCK_METHOD(void, Init, (), (override));
  MOCK_METHOD(bool, AreMetricsEnabled, (), (override));
  MOCK_METHOD(bool, SendToVIX, (const std::string&, int, int, int, int),
              (override));
  MOCK_METHOD(bool, SendEnumToVIX, (const std::string&, int, int), (override));
  MOCK_METHOD(bool, SendSparseToVIX, (const std::string&, int), (override));
  MOCK_METHOD(bool, SendBoolToVIX, (const std::string&, bool), (override));
};

}  // namespace metrics

#endif  // PLATFORM_METRICS_METRICS_LIBRARY_MOCK_H_
