#include "ap/common/proto_file_util.h"

#include <gtest/gtest.h>

#include <string>

#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

TEST(ProtoFileUtilTest, WritesTheBareSerializedMessageAndReadsItBack) {
  aptest::ScopedTempDir dir;
  const std::string path = dir.path() + "/usage";
  UsageIntervals usage;
  usage.add_total_bytes(1);
  usage.add_total_bytes(1ull << 40);
  ASSERT_TRUE(WriteProtoToFile(path, usage));
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(path), &contents));
  EXPECT_EQ(contents, usage.SerializeAsString());

  // A shorter message replaces the longer one whole.
  UsageIntervals shorter;
  shorter.add_total_bytes(2);
  ASSERT_TRUE(WriteProtoToFile(path, shorter));
  UsageIntervals read;
  ASSERT_TRUE(ReadProtoFromFile(path, &read));
  EXPECT_EQ(read.SerializeAsString(), shorter.SerializeAsString());
}

TEST(ProtoFileUtilTest, Failures) {
  aptest::ScopedTempDir dir;
  UsageIntervals usage;
  EXPECT_FALSE(ReadProtoFromFile(dir.path() + "/missing", &usage));
  const std::string garbage = dir.path() + "/garbage";
  ASSERT_TRUE(base::WriteFile(base::FilePath(garbage), "\xff\xff\xff"));
  EXPECT_FALSE(ReadProtoFromFile(garbage, &usage));
  EXPECT_FALSE(WriteProtoToFile(dir.path() + "/no/such/dir/file", usage));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
