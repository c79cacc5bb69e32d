#ifndef TESTING_FAKES_FAKE_OMBRELIN_H_
#define TESTING_FAKES_FAKE_OMBRELIN_H_

#include <string>

#include "platform/dbus/exported_object.h"
#include "testing/fakes/fake.h"
#include "testing/fakes/loopback_http_server.h"

namespace aptest {

// The access-point management API, over plain HTTP on a loopback port of
// the system's choice, served from the fakes program's message loop. Every
// request is recorded as "METHOD TARGET" (the target with its query) and
// answered with the value "status" (default 200), the value "body"
// (default {"blockingUpdateRequired": false}) and the content type
// application/json, unless a script for "METHOD:PATH" or "METHOD" says:
//   "reply:STATUS:BODY"   that status and body instead
//   "drop"                close the connection without an answer
//   "noreply"             never answer
// The service's base URL ("http://127.0.0.1:PORT/v2/") is what
// GetUrl() -> s answers, on /org/quorvane/ap/Testing/Ombrelin (interface
// org.quorvane.ap.Testing.Ombrelin), for a test's custom API environment.
class FakeOmbrelin : public Fake {
 public:
  static constexpr char kName[] = "ombrelin";
  static constexpr char kControlPath[] = "/org/quorvane/ap/Testing/Ombrelin";
  static constexpr char kControlInterface[] =
      "org.quorvane.ap.Testing.Ombrelin";

  explicit FakeOmbrelin(FakeHost* host);

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleRequest(const LoopbackHttpServer::Request& request,
                     const LoopbackHttpServer::Responder& responder);
  void HandleGetUrl(dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender);

  LoopbackHttpServer server_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_OMBRELIN_H_
