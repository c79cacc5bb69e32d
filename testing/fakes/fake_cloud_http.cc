#include "testing/fakes/fake_cloud_http.h"

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace aptest {

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The value of |field| in a form body, "" when absent.
std::string FormField(const std::string& body, const std::string& field) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (pair.rfind(field + "=", 0) == 0) return pair.substr(field.size() + 1);
    start = end + 1;
  }
  return "";
}

}  // namespace

FakeCloudHttp::FakeCloudHttp(FakeHost* host)
    : Fake(host),
      server_([this](const LoopbackHttpServer::Request& request,
                     const LoopbackHttpServer::Responder& responder) {
        HandleRequest(request, responder);
      }) {}

bool FakeCloudHttp::Start(dbus::Bus* /*bus*/) {
  if (!server_.Start()) return false;
  const base::FilePath url_file = base::RootedPath(kUrlFile);
  if (!base::CreateDirectory(url_file.parent_path()) ||
      !base::WriteFileAtomicallyUnflushed(url_file, server_.url())) {
    LOG(ERROR) << "cloud-http: cannot write " << url_file;
    return false;
  }
  LOG(INFO) << "cloud-http serving " << server_.url();
  return true;
}

void FakeCloudHttp::HandleRequest(
    const LoopbackHttpServer::Request& request,
    const LoopbackHttpServer::Responder& responder) {
  auto authorization = request.headers.find("authorization");
  const std::string credential =
      authorization == request.headers.end() ? "-" : authorization->second;
  // The log shows the scheme of a credential and the size of a body (token
  // requests carry the refresh token and the client secret), never them.
  const size_t scheme_end = credential.find(' ');
  const std::string logged_credential =
      credential == "-" ? credential
      : scheme_end == std::string::npos
          ? "***"
          : credential.substr(0, scheme_end) + " ***";
  const size_t query = request.path.find('?');
  Record(request.method + " " + request.path + " " + credential + " " +
             request.body,
         request.method + " " + request.path.substr(0, query) +
             (query == std::string::npos ? "" : "?***") + " " +
             logged_credential + " (" + std::to_string(request.body.size()) +
             "-byte body)");

  std::string method;
  std::string argument;
  if (request.path.rfind(kActionsPathPrefix, 0) == 0) {
    method = "action";
    argument = request.path;
  } else if (request.method != "POST") {
  } else if (request.path == kTokenPath) {
    method = "token";
    argument = FormField(request.body, "grant_type");
  } else if (EndsWith(request.path, "/metrics:batchCreatePoints")) {
    method = "metrics";
  } else if (EndsWith(request.path, "/structuredLogs")) {
    method = "structuredLogs";
  } else if (EndsWith(request.path, "/writeLogs")) {
    method = "writeLogs";
  }
  if (method.empty()) {
    responder.Reply(404, "text/html", "");
    return;
  }

  std::string reply = "{}";
  if (method == "token") {
    reply = "{\"access_token\":\"fake-access-" +
            std::to_string(++tokens_issued_) + "\"";
    if (argument == "authorization_code") {
      reply += ",\"refresh_token\":\"" +
               GetValue("refresh_token", "fake-refresh-token") + "\"";
    }
    reply += ",\"expires_in\":3600}";
  } else if (method == "action") {
    reply = "{\"served\":\"" + request.method + " " + request.path + "\"}";
  }
  LoopbackHttpServer::AnswerScripted(
      host()->TakeScript(name(), method, argument), responder,
      [reply](const LoopbackHttpServer::Responder& responder) {
        responder.Reply(200, "application/json", reply);
      });
}

}  // namespace aptest
