#include "ap/common/proto_file_util.h"

#include <google/protobuf/message_lite.h>

#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {

bool ReadProtoFromFile(const std::string& path,
                       google::protobuf::MessageLite* message) {
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(path), &contents)) return false;
  return message->ParseFromString(contents);
}

bool WriteProtoToFile(const std::string& path,
                      const google::protobuf::MessageLite& message) {
  std::string contents;
  if (!message.SerializeToString(&contents)) return false;
  return base::WriteFileAtomically(base::FilePath(path), contents);
}

}  // namespace ap
}  // namespace quorvane
