#include <gtest/gtest.h>

#include <string>

#include "ap/proto/protobuf_runtime.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {
namespace {

TEST(ProtobufRuntimeTest, AcceptsThisRuntimeAndRejectsOlderThan260) {
  VerifyProtobufRuntime();  // Would abort on a mismatch.
  EXPECT_TRUE(IsSupportedProtobufRuntime(GOOGLE_PROTOBUF_VERSION));
  EXPECT_TRUE(IsSupportedProtobufRuntime(2006000));
  EXPECT_TRUE(IsSupportedProtobufRuntime(2006001));
  EXPECT_FALSE(IsSupportedProtobufRuntime(2005000));
  EXPECT_FALSE(IsSupportedProtobufRuntime(2005999));
}

TEST(DeviceConfigurationTest, EmptySerializesToNothingAndReadsDefaults) {
  DeviceConfiguration empty;
  std::string bytes;
  ASSERT_TRUE(empty.SerializeToString(&bytes));
  EXPECT_TRUE(bytes.empty());

  DeviceConfiguration parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.light_intensity(), 30);
  EXPECT_FALSE(parsed.has_light_intensity());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
