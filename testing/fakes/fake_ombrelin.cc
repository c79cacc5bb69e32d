#include "testing/fakes/fake_ombrelin.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/dbus/exported_object.h"

namespace aptest {

namespace {

constexpr char kDefaultBody[] = R"({"blockingUpdateRequired": false})";

}  // namespace

FakeOmbrelin::FakeOmbrelin(FakeHost* host)
    : Fake(host),
      server_([this](const LoopbackHttpServer::Request& request,
                     const LoopbackHttpServer::Responder& responder) {
        HandleRequest(request, responder);
      }) {}

bool FakeOmbrelin::Start(dbus::Bus* bus) {
  if (!server_.Start()) return false;
  return bus->GetExportedObject(dbus::ObjectPath(kControlPath))
      ->ExportMethodAndBlock(
          kControlInterface, "GetUrl",
          [this](dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender) {
            HandleGetUrl(call, std::move(sender));
          });
}

void FakeOmbrelin::HandleGetUrl(dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender) {
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter(response.get()).AppendString(server_.url() + "/v2/");
  sender(std::move(response));
}

void FakeOmbrelin::HandleRequest(
    const LoopbackHttpServer::Request& request,
    const LoopbackHttpServer::Responder& responder) {
  Record(request.method + " " + request.target);
  const int status = atoi(GetValue("status", "200").c_str());
  const std::string body = GetValue("body", kDefaultBody);
  LoopbackHttpServer::Answer(
      host()->TakeScript(name(), request.method, request.path),
      "application/json", responder,
      [status, body](const LoopbackHttpServer::Responder& responder) {
        responder.Reply(status, "application/json", body);
      });
}

}  // namespace aptest
