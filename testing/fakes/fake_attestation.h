#ifndef TESTING_FAKES_FAKE_ATTESTATION_H_
#define TESTING_FAKES_FAKE_ATTESTATION_H_

#include <string>

#include "testing/fakes/fake.h"

namespace aptest {

// The attestation service on the bus (service org.salvetto.Attestation,
// /org/salvetto/Attestation): each method takes its serialized request
// message (ay) and answers its serialized reply message (ay).
//   GetEndorsementInfo     records "GetEndorsementInfo key_type=N"; answers
//                          ek_public_key "fake-ek-public-key" and
//                          ek_certificate "fake-ek-certificate"
//   GetAttestationKeyInfo  records "GetAttestationKeyInfo key_type=N";
//                          answers public_key "fake-aik-public-key" and
//                          certificate "fake-aik-certificate"
//   ActivateAttestationKey records "ActivateAttestationKey key_type=N
//                          save_certificate=true|false ASYM SYM" (the
//                          encrypted credential's two parts in hex);
//                          answers certificate "certificate-for-" + ASYM
// A request that does not parse gets an InvalidArgs error. Value "status":
// the status of every reply (default 0, success). Each method answers as
// scripted under its name.
class FakeAttestation : public Fake {
 public:
  static constexpr char kName[] = "attestation";

  explicit FakeAttestation(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  // Parses the request of |call| as |Request| and answers a |Reply|.
  template <typename Request, typename Reply>
  void Handle(const char* method, dbus::MethodCall* call,
              dbus::ExportedObject::ResponseSender sender);
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_ATTESTATION_H_
