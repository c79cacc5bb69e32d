// A handler process for tests of the web router: registers the paths it is
// given and answers every request with a JSON account of what arrived.
// A request with the query field "hang" is never answered.

#include <gflags/gflags.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"
#include "platform/webserv/server.h"

DEFINE_string(name, "echo", "Name to put in every answer");
DEFINE_string(service_name, "org.salvetto.ap.TestEcho",
              "Service name given to the router");
DEFINE_string(protocol_handler, "http", "Protocol handler to register on");
DEFINE_string(paths, "/api/v1/echo", "Comma-separated paths to serve");
DEFINE_string(method, "", "Method to serve; empty for every method");
DEFINE_string(hang_marker, "",
              "File created once a request is held unanswered");

namespace {

nlohmann::json FieldsToJson(const webserv::FieldList& fields) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : fields) list.push_back({name, value});
  return list;
}

class EchoDaemon : public stavro::DBusDaemon {
 protected:
  int OnInit() override {
    int result = DBusDaemon::OnInit();
    if (result != 0) return result;
    server_.Connect(
        bus_, FLAGS_service_name,
        [this](bool success) {
          if (!success) QuitWithExitCode(1);
        },
        nullptr, nullptr);
    webserv::ProtocolHandler* handler =
        server_.GetProtocolHandler(FLAGS_protocol_handler);
    for (const std::string& path :
         base::SplitString(FLAGS_paths, ",", base::TRIM_WHITESPACE,
                           base::SPLIT_WANT_NONEMPTY)) {
      handler->AddHandlerCallback(
          path, FLAGS_method,
          [this](std::unique_ptr<webserv::Request> request,
                 std::unique_ptr<webserv::Response> response) {
            Handle(std::move(request), std::move(response));
          });
    }
    return 0;
  }

 private:
  void Handle(std::unique_ptr<webserv::Request> request,
              std::unique_ptr<webserv::Response> response) {
    for (const auto& [name, value] : request->GetQueryFields()) {
      if (name == "hang") {
        hanging_.push_back(std::move(response));
        if (!FLAGS_hang_marker.empty()) {
          base::WriteFile(base::FilePath(FLAGS_hang_marker), "");
        }
        return;
      }
    }
    webserv::Request::GetDataAsync(
        std::move(request), std::move(response),
        [](std::unique_ptr<webserv::Request> request,
           std::unique_ptr<webserv::Response> response,
           std::vector<uint8_t> body) {
          nlohmann::json answer = {
              {"name", FLAGS_name},
              {"protocol_handler", request->GetProtocolHandlerName()},
              {"method", request->GetMethod()},
              {"path", request->GetPath()},
              {"headers", FieldsToJson(request->GetHeaders())},
              {"query", FieldsToJson(request->GetQueryFields())},
              {"body",
               base::Base64Encode(std::string_view(
                   reinterpret_cast<const char*>(body.data()), body.size()))},
          };
          response->ReplyWithJson(200, answer);
        },
        [](std::unique_ptr<webserv::Request>,
           std::unique_ptr<webserv::Response> response, const stavro::Error*) {
          response->ReplyWithError(500, "Failed to read request data");
        });
  }

  webserv::Server server_;
  std::vector<std::unique_ptr<webserv::Response>> hanging_;
};

}  // namespace

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "Web router test handler: echo");
  stavro::InitLog(stavro::kLogToStderr | stavro::kLogHeader);
  EchoDaemon daemon;
  return daemon.Run();
}
