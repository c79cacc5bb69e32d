// Error objects on D-Bus. An error reply carries an error name and a text;
// our errors travel as "org.freedesktop.DBus.Error.Failed" with the outermost
// link (domain, code and message) encoded in the text, which is what callers
// and command-line tools match on and show. When the error has inner links,
// a second string argument carries the whole chain in the same encoding, so
// that the receiver gets the same chain back without the text changing.
// Errors of the D-Bus domain travel as their own name and text, and any other
// error reply arrives as an error of the D-Bus domain with the reply's name
// as code.

#ifndef PLATFORM_STAVRO_DBUS_DBUS_ERROR_H_
#define PLATFORM_STAVRO_DBUS_DBUS_ERROR_H_

#include <memory>
#include <string>

#include "platform/dbus/message.h"
#include "platform/stavro/error.h"

namespace stavro {
namespace dbus_utils {

extern const char kDBusErrorFailed[];
extern const char kDBusErrorInvalidArgs[];
extern const char kDBusErrorUnknownMethod[];
extern const char kDBusErrorUnknownProperty[];
extern const char kDBusErrorPropertyReadOnly[];
extern const char kDBusErrorNoReply[];

// The error reply to |method_call| for |error| (must not be null).
std::unique_ptr<dbus::Response> GetDBusError(dbus::MethodCall* method_call,
                                             const Error* error);
std::unique_ptr<dbus::Response> CreateDBusErrorResponse(
    dbus::MethodCall* method_call, const std::string& error_name,
    const std::string& error_message);

// The error name and text that carry |error|, and the whole chain (empty
// when the error has no inner links).
void EncodeDBusError(const Error* error, std::string* error_name,
                     std::string* error_message,
                     std::string* error_chain = nullptr);
// Adds the chain carried by an error reply's name, text and chain argument
// (empty when the reply had none) to |error|.
void AddDBusError(ErrorPtr* error, const std::string& error_name,
                  const std::string& error_message,
                  const std::string& error_chain = std::string());
// The same for a received error reply; a reply that isn't an error adds
// nothing and returns false.
bool AddDBusErrorFromResponse(ErrorPtr* error, dbus::Response* response);

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_DBUS_ERROR_H_
