#ifndef AP_PROTO_PROTO_TEST_UTIL_H_
#define AP_PROTO_PROTO_TEST_UTIL_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

// Helpers shared by the schema tests.
namespace quorvane {
namespace ap {
namespace proto_test {

// "80 01 06" -> the three bytes 0x80 0x01 0x06.
std::string Bytes(const std::string& hex);

// The bytes as upper-case hex pairs separated by blanks: "80 01 06".
std::string Hex(const std::string& bytes);

// The binary encoding of |message|; a failure fails the test.
std::string Serialize(const google::protobuf::Message& message);

// The field numbers of the top-level fields of |bytes|, in wire order.
// Checks that |message| encodes to exactly the bytes spelled by |hex|, that
// its size matches and that the bytes parse back to an equal message.
void ExpectEncodesTo(const google::protobuf::Message& message,
                     const std::string& hex);

std::vector<int> WireFieldNumbers(const std::string& bytes);

// Sets every field of |message| and of every nested message (repeated
// fields get two entries), with values that differ from the defaults.
void Populate(google::protobuf::Message* message, int depth = 0);

// Every message type of |file|, nested ones included.
std::vector<const google::protobuf::Descriptor*> AllMessageTypes(
    const google::protobuf::FileDescriptor* file);

}  // namespace proto_test
}  // namespace ap
}  // namespace quorvane

#endif  // AP_PROTO_PROTO_TEST_UTIL_H_
