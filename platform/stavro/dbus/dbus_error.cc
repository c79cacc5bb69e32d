#include "platform/stavro/dbus/dbus_error.h"

#include <vector>

namespace stavro {
namespace dbus_utils {

const char kDBusErrorFailed[] = "org.freedesktop.DBus.Error.Failed";
const char kDBusErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
const char kDBusErrorUnknownMethod[] =
    "org.freedesktop.DBus.Error.UnknownMethod";
const char kDBusErrorUnknownProperty[] =
    "org.freedesktop.DBus.Error.UnknownProperty";
const char kDBusErrorPropertyReadOnly[] =
    "org.freedesktop.DBus.Error.PropertyReadOnly";
const char kDBusErrorNoReply[] = "org.freedesktop.DBus.Error.NoReply";

namespace {

// The chain is written innermost first, links separated by ';', each as
// "domain/code:message"; '\\', ';', '/' and ':' inside a field are escaped
// with a backslash.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ';' || c == '/' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

struct Link {
  std::string domain;
  std::string code;
  std::string message;
};

bool Decode(const std::string& text, std::vector<Link>* links) {
  links->clear();
  Link link;
  int field = 0;  // 0 domain, 1 code, 2 message
  std::string* fields[] = {&link.domain, &link.code, &link.message};
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (++i == text.size()) return false;
      *fields[field] += text[i];
    } else if (c == '/' && field == 0) {
      field = 1;
    } else if (c == ':' && field == 1) {
      field = 2;
    } else if (c == ';' && field == 2) {
      links->push_back(std::move(link));
      link = Link();
      field = 0;
    } else if (c == '/' || c == ':' || c == ';') {
      return false;
    } else {
      *fields[field] += c;
    }
  }
  if (field != 2 || link.domain.empty()) return false;
  links->push_back(std::move(link));
  return true;
}

}  // namespace

namespace {

std::string EncodeLink(const Error* link) {
  return Escape(link->GetDomain()) + "/" + Escape(link->GetCode()) + ":" +
         Escape(link->GetMessage());
}

}  // namespace

void EncodeDBusError(const Error* error, std::string* error_name,
                     std::string* error_message, std::string* error_chain) {
  if (error_chain) error_chain->clear();
  if (error->GetDomain() == errors::kDBusDomain) {
    *error_name = error->GetCode();
    *error_message = error->GetMessage();
    return;
  }
  *error_name = kDBusErrorFailed;
  *error_message = EncodeLink(error);
  if (!error_chain || !error->GetInnerError()) return;
  std::vector<const Error*> chain;
  for (const Error* link = error; link; link = link->GetInnerError()) {
    chain.push_back(link);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!error_chain->empty()) *error_chain += ';';
    *error_chain += EncodeLink(*it);
  }
}

std::unique_ptr<dbus::Response> CreateDBusErrorResponse(
    dbus::MethodCall* method_call, const std::string& error_name,
    const std::string& error_message) {
  return dbus::ErrorResponse::FromMethodCall(method_call, error_name,
                                             error_message);
}

std::unique_ptr<dbus::Response> GetDBusError(dbus::MethodCall* method_call,
                                             const Error* error) {
  std::string name;
  std::string message;
  std::string chain;
  EncodeDBusError(error, &name, &message, &chain);
  std::unique_ptr<dbus::Response> response =
      CreateDBusErrorResponse(method_call, name, message);
  if (!chain.empty()) dbus::MessageWriter(response.get()).AppendString(chain);
  return response;
}

void AddDBusError(ErrorPtr* error, const std::string& error_name,
                  const std::string& error_message,
                  const std::string& error_chain) {
  std::vector<Link> links;
  if (error_name == kDBusErrorFailed &&
      ((!error_chain.empty() && Decode(error_chain, &links)) ||
       Decode(error_message, &links))) {
    for (const Link& link : links) {
      Error::AddTo(error, link.domain, link.code, link.message);
    }
    return;
  }
  Error::AddTo(error, errors::kDBusDomain, error_name, error_message);
}

bool AddDBusErrorFromResponse(ErrorPtr* error, dbus::Response* response) {
  if (!response || response->GetMessageType() != dbus::Message::MESSAGE_ERROR) {
    return false;
  }
  dbus::MessageReader reader(response);
  std::string message;
  std::string chain;
  reader.PopString(&message);
  reader.PopString(&chain);
  AddDBusError(error, response->GetErrorName(), message, chain);
  return true;
}

}  // namespace dbus_utils
}  // namespace stavro
