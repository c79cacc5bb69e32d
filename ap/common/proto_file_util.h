// A protocol-buffer message stored as a file holding nothing but its
// serialized bytes.

#ifndef AP_COMMON_PROTO_FILE_UTIL_H_
#define AP_COMMON_PROTO_FILE_UTIL_H_

#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace quorvane {
namespace ap {

// Reads the whole file at |path| and parses it into |message|; false when the
// file can't be read or does not parse. Logs nothing.
bool ReadProtoFromFile(const std::string& path,
                       google::protobuf::MessageLite* message);

// Replaces the file at |path| with the serialized |message|, so that after a
// crash the file holds either the old or the new message; true only when
// all of it was written. Logs nothing.
bool WriteProtoToFile(const std::string& path,
                      const google::protobuf::MessageLite& message);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_PROTO_FILE_UTIL_H_
