// A handler process for tests of the web router: serves every kind of
// answer under /api/v1/reply/ (on the protocol handler it is given).
//   json            200 with a JSON object
//   error           403 with a plain-text error
//   proto           200 with binary bytes as application/x-protobuf, the
//                   headers Content-Encoding: gzip and, echoing the Origin,
//                   Access-Control-Allow-Origin
//   stream?size=N   N bytes of StreamPattern() streamed from memory
//   pipe?size=N     the same bytes written into a pipe by this process
//   bytes?size=N    the same bytes handed over whole
//   drop            the response is dropped unanswered

#include <fcntl.h>
#include <gflags/gflags.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/logging.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/streams/stream.h"
#include "platform/stavro/syslog_logging.h"
#include "platform/webserv/server.h"
#include "testing/webserv/stream_pattern.h"

DEFINE_string(protocol_handler, "http", "Protocol handler to register on");

namespace {

const char kPrefix[] = "/api/v1/reply/";
// Bytes a protocol-buffer body may hold: NUL and every high value.
const char kProtoBytes[] =
    "\x08\x96\x01\x12\x00\xff\xfe\x1a\x03"
    "abc";

size_t SizeField(const webserv::Request& request) {
  for (const auto& [name, value] : request.GetQueryFields()) {
    if (name == "size") return std::strtoul(value.c_str(), nullptr, 10);
  }
  return 0;
}

void Handle(std::unique_ptr<webserv::Request> request,
            std::unique_ptr<webserv::Response> response) {
  std::string what = request->GetPath().substr(sizeof(kPrefix) - 1);
  if (what == "json") {
    response->ReplyWithJson(200, {{"status", "ok"}, {"list", {1, 2, 3}}});
  } else if (what == "error") {
    response->ReplyWithError(403, "Missing XSRF protection header");
  } else if (what == "proto") {
    response->AddHeader("Content-Encoding", "gzip");
    response->AddHeader("Access-Control-Allow-Origin",
                        request->GetFirstHeader("Origin"));
    response->Reply(200, kProtoBytes, sizeof(kProtoBytes) - 1,
                    "application/x-protobuf");
  } else if (what == "stream") {
    response->ReplyWithStream(
        200,
        stavro::MemoryStream::OpenCopyOf(
            aptest::StreamPattern(SizeField(*request)), nullptr),
        "application/octet-stream");
  } else if (what == "pipe") {
    int ends[2];
    CHECK(pipe2(ends, O_CLOEXEC) == 0);
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    stavro::stream_utils::CopyData(
        stavro::MemoryStream::OpenCopyOf(
            aptest::StreamPattern(SizeField(*request)), nullptr),
        stavro::FileStream::FromFileDescriptor(ends[1], true, nullptr),
        [](stavro::StreamPtr, stavro::StreamPtr, uint64_t) {},
        [](stavro::StreamPtr, stavro::StreamPtr, const stavro::Error*) {});
    response->ReplyWithStream(
        200, stavro::FileStream::FromFileDescriptor(ends[0], true, nullptr),
        "application/octet-stream");
  } else if (what == "bytes") {
    std::string data = aptest::StreamPattern(SizeField(*request));
    response->Reply(200, data.data(), data.size(), "application/octet-stream");
  } else if (what == "drop") {
    response.reset();
  } else {
    response->ReplyWithError(404, "Not Found");
  }
}

class ReplyDaemon : public stavro::DBusDaemon {
 protected:
  int OnInit() override {
    int result = DBusDaemon::OnInit();
    if (result != 0) return result;
    server_.Connect(
        bus_, "org.salvetto.ap.TestReply",
        [this](bool success) {
          if (!success) QuitWithExitCode(1);
        },
        nullptr, nullptr);
    server_.GetProtocolHandler(FLAGS_protocol_handler)
        ->AddHandlerCallback(kPrefix, "", &Handle);
    return 0;
  }

 private:
  webserv::Server server_;
};

}  // namespace

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "Web router test handler: replies");
  stavro::InitLog(stavro::kLogToStderr | stavro::kLogHeader);
  ReplyDaemon daemon;
  return daemon.Run();
}
