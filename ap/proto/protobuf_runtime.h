#ifndef AP_PROTO_PROTOBUF_RUNTIME_H_
#define AP_PROTO_PROTOBUF_RUNTIME_H_

namespace quorvane {
namespace ap {

// The oldest protobuf runtime the schema code runs on (2.6.0), in protobuf's
// own version encoding: major * 1000000 + minor * 1000 + patch.
inline constexpr int kMinimumProtobufRuntimeVersion = 2006000;

// Whether a runtime of |runtime_version| (protobuf's encoding, see above) is
// new enough for the schema code.
bool IsSupportedProtobufRuntime(int runtime_version);

// Stops the program with the runtime's version-mismatch message when the
// linked protobuf runtime does not fit the generated headers or is older
// than 2.6.0. Every program that handles the schemas calls it first thing
// in main().
void VerifyProtobufRuntime();

}  // namespace ap
}  // namespace quorvane

#endif  // AP_PROTO_PROTOBUF_RUNTIME_H_
