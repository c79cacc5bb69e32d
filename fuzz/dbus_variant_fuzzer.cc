// Feeds marshalled D-Bus messages, as a peer on the bus can send them (any
// type libdbus accepts as well formed), to the reader of variants and of
// values of any type. Every argument reads: a variant as the value it
// holds (a listed type or an opaque one), anything else as an opaque
// value; readers that have run out, or meet another type, refuse without
// moving. What was read is written again, read and written once more: the
// second writing is the first byte for byte, so what a daemon passes on is
// what it was given.
//
// Input: the marshalled message. Values holding descriptors are left out
// (a message from bytes carries none).

#include <dbus/dbus.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/dbus/message.h"
#include "platform/stavro/any.h"
#include "platform/stavro/dbus/data_serialization.h"

namespace {

using stavro::Any;
using stavro::dbus_utils::DBusType;
using stavro::dbus_utils::OpaqueValue;

using fuzzing::Check;

// A message as it came off the wire, of whatever type.
class WireMessage : public dbus::Message {
 public:
  explicit WireMessage(DBusMessage* raw) { Init(raw); }
};

// One argument as read: a variant's content or an opaque value.
struct Argument {
  bool variant = false;
  Any value;
  OpaqueValue opaque;
};

// Whether a descriptor is anywhere in what |iter| walks, variants'
// contents included.
bool HoldsDescriptor(DBusMessageIter* iter) {
  for (;;) {
    const int type = dbus_message_iter_get_arg_type(iter);
    if (type == DBUS_TYPE_INVALID) return false;
    if (type == DBUS_TYPE_UNIX_FD) return true;
    if (dbus_type_is_container(type)) {
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      if (HoldsDescriptor(&sub)) return true;
    }
    dbus_message_iter_next(iter);
  }
}

// Reads every argument of |message|.
void ReadArguments(dbus::Message* message, std::vector<Argument>* arguments) {
  dbus::MessageReader reader(message);
  while (reader.HasMoreData()) {
    const std::string signature = reader.GetDataSignature();
    Argument argument;
    argument.variant = reader.GetDataType() == dbus::Message::VARIANT;
    if (argument.variant) {
      // Not an opaque value's turn: refused, and the reader stays put.
      Check(DBusType<Any>::Read(&reader, &argument.value));
      Check(!argument.value.IsEmpty());
    } else {
      Any refused;
      Check(!DBusType<Any>::Read(&reader, &refused));
      Check(reader.GetDataSignature() == signature);
      Check(argument.opaque.Read(&reader));
      Check(argument.opaque.signature() == signature);
    }
    arguments->push_back(std::move(argument));
  }
  // Past the end nothing reads.
  Any none;
  OpaqueValue nothing;
  Check(!DBusType<Any>::Read(&reader, &none) && !nothing.Read(&reader));
}

std::unique_ptr<dbus::Response> WriteArguments(
    const std::vector<Argument>& arguments) {
  std::unique_ptr<dbus::Response> message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  for (const Argument& argument : arguments) {
    if (argument.variant) {
      DBusType<Any>::Write(&writer, argument.value);
    } else {
      argument.opaque.Write(&writer);
    }
  }
  return message;
}

std::string Marshal(dbus::Message* message) {
  char* data = nullptr;
  int length = 0;
  Check(dbus_message_marshal(message->raw_message(), &data, &length));
  std::string bytes(data, length);
  dbus_free(data);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzing::QuietLogging(), true);
  (void)quiet;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* raw = dbus_message_demarshal(reinterpret_cast<const char*>(data),
                                            static_cast<int>(size), &error);
  dbus_error_free(&error);
  if (!raw) return 0;
  WireMessage message(raw);
  DBusMessageIter iter;
  if (dbus_message_iter_init(raw, &iter) && HoldsDescriptor(&iter)) return 0;

  std::vector<Argument> arguments;
  ReadArguments(&message, &arguments);
  std::unique_ptr<dbus::Response> first = WriteArguments(arguments);
  std::vector<Argument> again;
  ReadArguments(first.get(), &again);
  Check(again.size() == arguments.size());
  for (size_t i = 0; i < again.size(); ++i) {
    Check(again[i].variant == arguments[i].variant);
    if (again[i].variant) {
      Check(stavro::dbus_utils::GetVariantSignature(again[i].value) ==
            stavro::dbus_utils::GetVariantSignature(arguments[i].value));
    } else {
      Check(again[i].opaque == arguments[i].opaque);
    }
  }
  std::unique_ptr<dbus::Response> second = WriteArguments(again);
  Check(Marshal(first.get()) == Marshal(second.get()));
  return 0;
}
