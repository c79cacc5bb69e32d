#ifndef TESTING_FAKES_FAKE_KEYHOLM_H_
#define TESTING_FAKES_FAKE_KEYHOLM_H_

#include <string>

#include "testing/fakes/fake.h"

namespace aptest {

// The key store (service org.salvetto.Keyholm, /org/salvetto/Keyholm,
// interface org.salvetto.KeyholmInterface): GetEndorsementInfo(ay request)
// -> ay, a serialized keyholm.BaseReply whose extension 1007 holds the
// endorsement public key. Records "GetEndorsementInfo " followed by the
// request bytes in lower-case hex (nothing after the space for an empty
// request).
//
// Values:
//   "endorsement_public_key"  the key in hex (kDefaultEndorsementKeyHex
//                             when unset)
//   "reply"                   the answer's bytes in hex (possibly none),
//                             sent as they are in place of the reply
//                             built from the key
//   "reply_shape"             "bytes" (default: one ay), "two_byte_arrays"
//                             (the reply twice) or "string" (the reply's
//                             hex as one s)
class FakeKeyholm : public Fake {
 public:
  static constexpr char kName[] = "keyholm";
  static constexpr char kService[] = "org.salvetto.Keyholm";
  static constexpr char kPath[] = "/org/salvetto/Keyholm";
  static constexpr char kInterface[] = "org.salvetto.KeyholmInterface";
  // The emulated node's endorsement public key: an arbitrary but fixed
  // 32 bytes, so the node always shows the same set-up passphrase.
  static constexpr char kDefaultEndorsementKeyHex[] =
      "5b8a1f03c2e4976d0a13f5be8c4127d9e06b3a5f7c8d912e4b70a6c3d5f1e829";

  explicit FakeKeyholm(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleGetEndorsementInfo(dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender);
  // The BaseReply the key store sends, serialized.
  std::string ReplyBytes() const;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_KEYHOLM_H_
