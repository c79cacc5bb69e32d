#include "ap/proto/protobuf_runtime.h"

#include <google/protobuf/stubs/common.h>

namespace quorvane {
namespace ap {

bool IsSupportedProtobufRuntime(int runtime_version) {
  return runtime_version >= kMinimumProtobufRuntimeVersion;
}

void VerifyProtobufRuntime() {
  // Headers and library must agree with each other...
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // ...and the library must be recent enough for what the schemas rely on.
  // VerifyVersion compares the linked library's version against the minimum
  // and aborts with protobuf's own message when it is older.
  google::protobuf::internal::VerifyVersion(
      GOOGLE_PROTOBUF_VERSION, kMinimumProtobufRuntimeVersion, __FILE__);
}

}  // namespace ap
}  // namespace quorvane
