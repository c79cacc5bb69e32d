#include "platform/webserv/response.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"
#include "platform/dbus/message.h"
#include "platform/stavro/error.h"
#include "platform/stavro/streams/stream.h"

namespace webserv {

namespace {

const char kJson[] = "application/json";
const char kText[] = "text/plain; charset=utf-8";
// Larger bodies go through a pipe: a D-Bus message near the bus's size
// limit would cost this process its bus connection, and a frame of the
// router's channel is limited likewise.
const size_t kMaxInlineBody = 1024 * 1024;

}  // namespace

Response::Response(dbus::MethodCall* call, Sender sender)
    : sender_([call, sender = std::move(sender)](
                  int status_code, const FieldList& headers, const void* data,
                  size_t size, int fd) {
        std::unique_ptr<dbus::Response> reply =
            dbus::Response::FromMethodCall(call);
        dbus::MessageWriter writer(reply.get());
        dbus::MessageWriter fields(nullptr);
        writer.OpenStruct(&fields);
        fields.AppendInt32(status_code);
        AppendFieldList(&fields, headers);
        dbus::MessageWriter body(nullptr);
        if (fd >= 0) {
          fields.OpenVariant("h", &body);
          // The message carries its own copy of the descriptor.
          body.AppendFileDescriptor(fd);
        } else {
          fields.OpenVariant("ay", &body);
          body.AppendArrayOfBytes(static_cast<const uint8_t*>(data), size);
        }
        fields.CloseContainer(&body);
        writer.CloseContainer(&fields);
        sender(std::move(reply));
      }) {}

Response::Response(AnswerSender sender) : sender_(std::move(sender)) {}

Response::~Response() {
  if (!replied_) ReplyWithError(500, "Internal Server Error");
}

void Response::AddHeader(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
}

void Response::AddHeaders(const FieldList& headers) {
  headers_.insert(headers_.end(), headers.begin(), headers.end());
}

void Response::Send(int status_code, const std::string& mime_type,
                    const void* data, size_t size, int fd) {
  if (replied_) {
    LOG_LIMITED(ERROR) << "A second answer to one request dropped";
    return;
  }
  replied_ = true;
  if (!mime_type.empty()) headers_.emplace_back("Content-Type", mime_type);
  sender_(status_code, headers_, data, size, fd);
}

void Response::Reply(int status_code, const void* data, size_t size,
                     const std::string& mime_type) {
  if (size > kMaxInlineBody) {
    ReplyWithStream(status_code,
                    stavro::MemoryStream::OpenCopyOf(data, size, nullptr),
                    mime_type);
    return;
  }
  Send(status_code, mime_type, data, size, -1);
}

void Response::ReplyWithText(int status_code, const std::string& text,
                             const std::string& mime_type) {
  Reply(status_code, text.data(), text.size(), mime_type);
}

void Response::ReplyWithJson(int status_code, const nlohmann::json& json) {
  // Text that is not UTF-8 must not make the handler throw.
  std::string text =
      json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Reply(status_code, text.data(), text.size(), kJson);
}

void Response::ReplyWithError(int status_code, const std::string& error_text) {
  Reply(status_code, error_text.data(), error_text.size(), kText);
}

void Response::ReplyWithStream(int status_code,
                               std::unique_ptr<stavro::Stream> stream,
                               const std::string& mime_type) {
  int fd = -1;
  base::ScopedFD pipe_read_end;
  if (auto* file = dynamic_cast<stavro::FileStream*>(stream.get())) {
    fd = file->GetFileDescriptor();
  } else {
    int ends[2];
    if (!stream || pipe2(ends, O_CLOEXEC) != 0) {
      PLOG(ERROR) << "Cannot make a pipe for a streamed answer";
      ReplyWithError(500, "Internal Server Error");
      return;
    }
    pipe_read_end.reset(ends[0]);
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    stavro::StreamPtr sink =
        stavro::FileStream::FromFileDescriptor(ends[1], true, nullptr);
    if (!sink) {
      close(ends[1]);
      ReplyWithError(500, "Internal Server Error");
      return;
    }
    // The pipe's write end closes when the copy ends, which ends the body.
    stavro::stream_utils::CopyData(
        std::move(stream), std::move(sink),
        [](stavro::StreamPtr, stavro::StreamPtr, uint64_t) {},
        [](stavro::StreamPtr, stavro::StreamPtr, const stavro::Error* error) {
          LOG_LIMITED(WARNING) << "A streamed answer was cut short: "
                               << (error ? error->GetMessage() : std::string());
        });
    fd = pipe_read_end.get();
  }
  Send(status_code, mime_type, nullptr, 0, fd);
}

}  // namespace webserv
