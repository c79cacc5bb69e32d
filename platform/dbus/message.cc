#include "platform/dbus/message.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "platform/base/logging.h"
#include "platform/dbus/object_proxy.h"

namespace dbus {

namespace {

// libdbus reports only allocation failures and misuse through these return
// values; neither can be recovered from.
void CheckOrDie(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "dbus: %s failed\n", what);
    abort();
  }
}

// Whether |signature| is one basic type code, a complete type as it
// stands: most variants and arrays hold one, and need no full check.
bool IsOneBasicType(const std::string& signature) {
  // dbus_type_is_basic() aborts on a code that is no type at all.
  return signature.size() == 1 && dbus_type_is_valid(signature[0]) &&
         dbus_type_is_basic(signature[0]);
}

// libdbus aborts the process on invalid UTF-8, so texts that may come from
// outside are repaired first: every byte that is not part of a valid UTF-8
// sequence becomes U+FFFD.
std::string MakeValidUtf8(const std::string& text) {
  if (dbus_validate_utf8(text.c_str(), nullptr) &&
      text.find('\0') == std::string::npos) {
    return text;
  }
  std::string out;
  out.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c == 0) {
      // An embedded NUL would cut the string short on the wire.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string OrEmpty(const char* s) {
  return s ? std::string(s) : std::string();
}

}  // namespace

// Message -------------------------------------------------------------------

Message::~Message() {
  if (raw_message_) dbus_message_unref(raw_message_);
}

void Message::Init(DBusMessage* raw_message) {
  CheckOrDie(raw_message != nullptr, "dbus_message_new");
  raw_message_ = raw_message;
}

Message::MessageType Message::GetMessageType() const {
  if (!raw_message_) return MESSAGE_INVALID;
  return static_cast<MessageType>(dbus_message_get_type(raw_message_));
}

bool Message::SetDestination(const std::string& destination) {
  if (!dbus_validate_bus_name(destination.c_str(), nullptr)) return false;
  return dbus_message_set_destination(raw_message_, destination.c_str());
}

bool Message::SetPath(const ObjectPath& path) {
  if (!path.IsValid()) return false;
  return dbus_message_set_path(raw_message_, path.value().c_str());
}

bool Message::SetInterface(const std::string& interface) {
  if (!dbus_validate_interface(interface.c_str(), nullptr)) return false;
  return dbus_message_set_interface(raw_message_, interface.c_str());
}

bool Message::SetMember(const std::string& member) {
  if (!dbus_validate_member(member.c_str(), nullptr)) return false;
  return dbus_message_set_member(raw_message_, member.c_str());
}

bool Message::SetErrorName(const std::string& error_name) {
  if (!dbus_validate_error_name(error_name.c_str(), nullptr)) return false;
  return dbus_message_set_error_name(raw_message_, error_name.c_str());
}

bool Message::SetSender(const std::string& sender) {
  if (!dbus_validate_bus_name(sender.c_str(), nullptr)) return false;
  return dbus_message_set_sender(raw_message_, sender.c_str());
}

void Message::SetSerial(uint32_t serial) {
  dbus_message_set_serial(raw_message_, serial);
}

void Message::SetReplySerial(uint32_t reply_serial) {
  dbus_message_set_reply_serial(raw_message_, reply_serial);
}

std::string Message::GetDestination() const {
  return OrEmpty(dbus_message_get_destination(raw_message_));
}

ObjectPath Message::GetPath() const {
  return ObjectPath(OrEmpty(dbus_message_get_path(raw_message_)));
}

std::string Message::GetInterface() const {
  return OrEmpty(dbus_message_get_interface(raw_message_));
}

std::string Message::GetMember() const {
  return OrEmpty(dbus_message_get_member(raw_message_));
}

std::string Message::GetErrorName() const {
  return OrEmpty(dbus_message_get_error_name(raw_message_));
}

std::string Message::GetSender() const {
  return OrEmpty(dbus_message_get_sender(raw_message_));
}

std::string Message::GetSignature() const {
  return OrEmpty(dbus_message_get_signature(raw_message_));
}

uint32_t Message::GetSerial() const {
  return dbus_message_get_serial(raw_message_);
}

uint32_t Message::GetReplySerial() const {
  return dbus_message_get_reply_serial(raw_message_);
}

std::string Message::ToString() const {
  if (!raw_message_) return "(invalid message)";
  std::ostringstream out;
  switch (GetMessageType()) {
    case MESSAGE_METHOD_CALL:
      out << "method_call";
      break;
    case MESSAGE_METHOD_RETURN:
      out << "method_return";
      break;
    case MESSAGE_SIGNAL:
      out << "signal";
      break;
    case MESSAGE_ERROR:
      out << "error";
      break;
    default:
      out << "invalid";
  }
  auto field = [&out](const char* name, const std::string& value) {
    if (!value.empty()) out << " " << name << "=" << value;
  };
  field("sender", GetSender());
  field("destination", GetDestination());
  field("path", GetPath().value());
  field("interface", GetInterface());
  field("member", GetMember());
  field("error_name", GetErrorName());
  out << " signature=\"" << GetSignature() << "\"";
  return out.str();
}

// MethodCall ----------------------------------------------------------------

MethodCall::MethodCall(const std::string& interface_name,
                       const std::string& method_name) {
  Init(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_CALL));
  SetInterface(interface_name);
  SetMember(method_name);
}

MethodCall::MethodCall(const std::string& service_name,
                       const ObjectPath& object_path,
                       const std::string& interface_name,
                       const std::string& method_name) {
  Build(service_name, object_path,
        dbus_validate_bus_name(service_name.c_str(), nullptr) &&
            object_path.IsValid(),
        interface_name, method_name);
}

MethodCall::MethodCall(const ObjectProxy& proxy,
                       const std::string& interface_name,
                       const std::string& method_name) {
  Build(proxy.service_name(), proxy.object_path(), proxy.target_valid(),
        interface_name, method_name);
}

void MethodCall::Build(const std::string& service_name,
                       const ObjectPath& object_path, bool target_valid,
                       const std::string& interface_name,
                       const std::string& method_name) {
  // libdbus aborts on a bad name: such a call gets the fields that are
  // valid, like the two-step form, and fails when it is sent.
  if (!target_valid ||
      !dbus_validate_interface(interface_name.c_str(), nullptr) ||
      !dbus_validate_member(method_name.c_str(), nullptr)) {
    Init(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_CALL));
    SetInterface(interface_name);
    SetMember(method_name);
    SetDestination(service_name);
    SetPath(object_path);
    return;
  }
  Init(dbus_message_new_method_call(
      service_name.c_str(), object_path.value().c_str(), interface_name.c_str(),
      method_name.c_str()));
  addressed_ = true;
  service_name_ = service_name;
  object_path_ = object_path;
}

bool MethodCall::SetDestination(const std::string& destination) {
  addressed_ = false;
  return Message::SetDestination(destination);
}

bool MethodCall::SetPath(const ObjectPath& path) {
  addressed_ = false;
  return Message::SetPath(path);
}

std::unique_ptr<MethodCall> MethodCall::FromRawMessage(
    DBusMessage* raw_message) {
  if (dbus_message_get_type(raw_message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return nullptr;
  }
  std::unique_ptr<MethodCall> call(new MethodCall());
  call->Init(dbus_message_ref(raw_message));
  return call;
}

// Signal --------------------------------------------------------------------

Signal::Signal(const std::string& interface_name,
               const std::string& method_name) {
  Init(dbus_message_new(DBUS_MESSAGE_TYPE_SIGNAL));
  SetInterface(interface_name);
  SetMember(method_name);
}

std::unique_ptr<Signal> Signal::FromRawMessage(DBusMessage* raw_message) {
  if (dbus_message_get_type(raw_message) != DBUS_MESSAGE_TYPE_SIGNAL) {
    return nullptr;
  }
  std::unique_ptr<Signal> signal(new Signal());
  signal->Init(dbus_message_ref(raw_message));
  return signal;
}

// Response ------------------------------------------------------------------

std::unique_ptr<Response> Response::FromRawMessage(DBusMessage* raw_message) {
  int type = dbus_message_get_type(raw_message);
  if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN &&
      type != DBUS_MESSAGE_TYPE_ERROR) {
    return nullptr;
  }
  std::unique_ptr<Response> response(new Response());
  response->Init(dbus_message_ref(raw_message));
  return response;
}

std::unique_ptr<Response> Response::FromMethodCall(MethodCall* method_call) {
  std::unique_ptr<Response> response(new Response());
  response->Init(dbus_message_new_method_return(method_call->raw_message()));
  return response;
}

std::unique_ptr<Response> Response::CreateEmpty() {
  std::unique_ptr<Response> response(new Response());
  response->Init(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  return response;
}

std::unique_ptr<ErrorResponse> ErrorResponse::FromRawMessage(
    DBusMessage* raw_message) {
  if (dbus_message_get_type(raw_message) != DBUS_MESSAGE_TYPE_ERROR) {
    return nullptr;
  }
  std::unique_ptr<ErrorResponse> response(new ErrorResponse());
  response->Init(dbus_message_ref(raw_message));
  return response;
}

std::unique_ptr<ErrorResponse> ErrorResponse::FromMethodCall(
    MethodCall* method_call, const std::string& error_name,
    const std::string& error_message) {
  std::string name = error_name;
  if (!dbus_validate_error_name(name.c_str(), nullptr)) {
    name = DBUS_ERROR_FAILED;
  }
  std::string text = MakeValidUtf8(error_message);
  std::unique_ptr<ErrorResponse> response(new ErrorResponse());
  response->Init(dbus_message_new_error(method_call->raw_message(),
                                        name.c_str(), text.c_str()));
  return response;
}

std::string ErrorResponse::GetErrorMessage() const {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(raw_message(), &iter)) return std::string();
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    return std::string();
  }
  const char* text = nullptr;
  dbus_message_iter_get_basic(&iter, &text);
  return OrEmpty(text);
}

// MessageWriter -------------------------------------------------------------

MessageWriter::MessageWriter(Message* message) : message_(message) {
  memset(&raw_message_iter_, 0, sizeof(raw_message_iter_));
  if (message_) {
    dbus_message_iter_init_append(message_->raw_message(), &raw_message_iter_);
  }
}

MessageWriter::~MessageWriter() = default;

void MessageWriter::AppendBasic(int dbus_type, const void* value) {
  CheckOrDie(!container_is_open_, "append to a writer with an open container");
  CheckOrDie(
      dbus_message_iter_append_basic(&raw_message_iter_, dbus_type, value),
      "dbus_message_iter_append_basic");
}

void MessageWriter::AppendByte(uint8_t value) {
  AppendBasic(DBUS_TYPE_BYTE, &value);
}

void MessageWriter::AppendBool(bool value) {
  dbus_bool_t dbus_value = value ? TRUE : FALSE;
  AppendBasic(DBUS_TYPE_BOOLEAN, &dbus_value);
}

void MessageWriter::AppendInt16(int16_t value) {
  AppendBasic(DBUS_TYPE_INT16, &value);
}

void MessageWriter::AppendUint16(uint16_t value) {
  AppendBasic(DBUS_TYPE_UINT16, &value);
}

void MessageWriter::AppendInt32(int32_t value) {
  AppendBasic(DBUS_TYPE_INT32, &value);
}

void MessageWriter::AppendUint32(uint32_t value) {
  AppendBasic(DBUS_TYPE_UINT32, &value);
}

void MessageWriter::AppendInt64(int64_t value) {
  dbus_int64_t dbus_value = value;
  AppendBasic(DBUS_TYPE_INT64, &dbus_value);
}

void MessageWriter::AppendUint64(uint64_t value) {
  dbus_uint64_t dbus_value = value;
  AppendBasic(DBUS_TYPE_UINT64, &dbus_value);
}

void MessageWriter::AppendDouble(double value) {
  AppendBasic(DBUS_TYPE_DOUBLE, &value);
}

void MessageWriter::AppendString(const std::string& value) {
  std::string valid = MakeValidUtf8(value);
  const char* pointer = valid.c_str();
  AppendBasic(DBUS_TYPE_STRING, &pointer);
}

void MessageWriter::AppendObjectPath(const ObjectPath& value) {
  // libdbus aborts on an invalid path; "/" keeps the message well formed.
  const char* pointer = value.IsValid() ? value.value().c_str() : "/";
  if (!value.IsValid()) {
    fprintf(stderr, "dbus: invalid object path \"%s\" sent as \"/\"\n",
            MakeValidUtf8(value.value()).c_str());
  }
  AppendBasic(DBUS_TYPE_OBJECT_PATH, &pointer);
}

void MessageWriter::AppendSignature(const std::string& value) {
  bool valid = dbus_signature_validate(value.c_str(), nullptr);
  const char* pointer = valid ? value.c_str() : "";
  AppendBasic(DBUS_TYPE_SIGNATURE, &pointer);
}

void MessageWriter::AppendFileDescriptor(int fd) {
  AppendBasic(DBUS_TYPE_UNIX_FD, &fd);
}

void MessageWriter::OpenArray(const std::string& signature,
                              MessageWriter* writer) {
  CheckOrDie(!container_is_open_, "open a second container");
  CheckOrDie(IsOneBasicType(signature) ||
                 dbus_signature_validate_single(("a" + signature).c_str(),
                                                nullptr),
             "array element signature");
  OpenArrayOf(signature.c_str(), writer);
}

void MessageWriter::OpenArrayOf(const char* signature, MessageWriter* writer) {
  CheckOrDie(!container_is_open_, "open a second container");
  CheckOrDie(
      dbus_message_iter_open_container(&raw_message_iter_, DBUS_TYPE_ARRAY,
                                       signature, &writer->raw_message_iter_),
      "dbus_message_iter_open_container");
  container_is_open_ = true;
}

void MessageWriter::OpenVariant(const std::string& signature,
                                MessageWriter* writer) {
  CheckOrDie(!container_is_open_, "open a second container");
  CheckOrDie(IsOneBasicType(signature) ||
                 dbus_signature_validate_single(signature.c_str(), nullptr),
             "variant signature");
  CheckOrDie(dbus_message_iter_open_container(
                 &raw_message_iter_, DBUS_TYPE_VARIANT, signature.c_str(),
                 &writer->raw_message_iter_),
             "dbus_message_iter_open_container");
  container_is_open_ = true;
}

void MessageWriter::OpenStruct(MessageWriter* writer) {
  CheckOrDie(!container_is_open_, "open a second container");
  CheckOrDie(
      dbus_message_iter_open_container(&raw_message_iter_, DBUS_TYPE_STRUCT,
                                       nullptr, &writer->raw_message_iter_),
      "dbus_message_iter_open_container");
  container_is_open_ = true;
}

void MessageWriter::OpenDictEntry(MessageWriter* writer) {
  CheckOrDie(!container_is_open_, "open a second container");
  CheckOrDie(
      dbus_message_iter_open_container(&raw_message_iter_, DBUS_TYPE_DICT_ENTRY,
                                       nullptr, &writer->raw_message_iter_),
      "dbus_message_iter_open_container");
  container_is_open_ = true;
}

void MessageWriter::CloseContainer(MessageWriter* writer) {
  CheckOrDie(container_is_open_, "close without an open container");
  CheckOrDie(dbus_message_iter_close_container(&raw_message_iter_,
                                               &writer->raw_message_iter_),
             "dbus_message_iter_close_container");
  container_is_open_ = false;
}

void MessageWriter::AppendArrayOfBytes(const uint8_t* values, size_t length) {
  MessageWriter array_writer(nullptr);
  OpenArrayOf("y", &array_writer);
  if (length > 0) {
    CheckOrDie(dbus_message_iter_append_fixed_array(
                   &array_writer.raw_message_iter_, DBUS_TYPE_BYTE, &values,
                   static_cast<int>(length)),
               "dbus_message_iter_append_fixed_array");
  }
  CloseContainer(&array_writer);
}

void MessageWriter::AppendArrayOfBytes(const std::vector<uint8_t>& values) {
  AppendArrayOfBytes(values.data(), values.size());
}

void MessageWriter::AppendArrayOfInt32s(const std::vector<int32_t>& values) {
  MessageWriter array_writer(nullptr);
  OpenArrayOf("i", &array_writer);
  for (int32_t value : values) array_writer.AppendInt32(value);
  CloseContainer(&array_writer);
}

void MessageWriter::AppendArrayOfUint32s(const std::vector<uint32_t>& values) {
  MessageWriter array_writer(nullptr);
  OpenArrayOf("u", &array_writer);
  for (uint32_t value : values) array_writer.AppendUint32(value);
  CloseContainer(&array_writer);
}

void MessageWriter::AppendArrayOfDoubles(const std::vector<double>& values) {
  MessageWriter array_writer(nullptr);
  OpenArrayOf("d", &array_writer);
  for (double value : values) array_writer.AppendDouble(value);
  CloseContainer(&array_writer);
}

void MessageWriter::AppendArrayOfStrings(
    const std::vector<std::string>& values) {
  MessageWriter array_writer(nullptr);
  OpenArrayOf("s", &array_writer);
  for (const std::string& value : values) array_writer.AppendString(value);
  CloseContainer(&array_writer);
}

void MessageWriter::AppendArrayOfObjectPaths(
    const std::vector<ObjectPath>& values) {
  MessageWriter array_writer(nullptr);
  OpenArrayOf("o", &array_writer);
  for (const ObjectPath& value : values) array_writer.AppendObjectPath(value);
  CloseContainer(&array_writer);
}

void MessageWriter::AppendDictOfStrings(
    const std::map<std::string, std::string>& values) {
  MessageWriter array_writer(nullptr);
  OpenArrayOf("{ss}", &array_writer);
  for (const auto& [key, value] : values) {
    MessageWriter entry_writer(nullptr);
    array_writer.OpenDictEntry(&entry_writer);
    entry_writer.AppendString(key);
    entry_writer.AppendString(value);
    array_writer.CloseContainer(&entry_writer);
  }
  CloseContainer(&array_writer);
}

void MessageWriter::AppendVariantOfBasic(int dbus_type, const void* value) {
  const char signature[2] = {static_cast<char>(dbus_type), '\0'};
  MessageWriter variant_writer(nullptr);
  OpenVariant(signature, &variant_writer);
  variant_writer.AppendBasic(dbus_type, value);
  CloseContainer(&variant_writer);
}

void MessageWriter::AppendVariantOfByte(uint8_t value) {
  AppendVariantOfBasic(DBUS_TYPE_BYTE, &value);
}

void MessageWriter::AppendVariantOfBool(bool value) {
  dbus_bool_t dbus_value = value ? TRUE : FALSE;
  AppendVariantOfBasic(DBUS_TYPE_BOOLEAN, &dbus_value);
}

void MessageWriter::AppendVariantOfInt16(int16_t value) {
  AppendVariantOfBasic(DBUS_TYPE_INT16, &value);
}

void MessageWriter::AppendVariantOfUint16(uint16_t value) {
  AppendVariantOfBasic(DBUS_TYPE_UINT16, &value);
}

void MessageWriter::AppendVariantOfInt32(int32_t value) {
  AppendVariantOfBasic(DBUS_TYPE_INT32, &value);
}

void MessageWriter::AppendVariantOfUint32(uint32_t value) {
  AppendVariantOfBasic(DBUS_TYPE_UINT32, &value);
}

void MessageWriter::AppendVariantOfInt64(int64_t value) {
  dbus_int64_t dbus_value = value;
  AppendVariantOfBasic(DBUS_TYPE_INT64, &dbus_value);
}

void MessageWriter::AppendVariantOfUint64(uint64_t value) {
  dbus_uint64_t dbus_value = value;
  AppendVariantOfBasic(DBUS_TYPE_UINT64, &dbus_value);
}

void MessageWriter::AppendVariantOfDouble(double value) {
  AppendVariantOfBasic(DBUS_TYPE_DOUBLE, &value);
}

void MessageWriter::AppendVariantOfString(const std::string& value) {
  MessageWriter variant_writer(nullptr);
  OpenVariant("s", &variant_writer);
  variant_writer.AppendString(value);
  CloseContainer(&variant_writer);
}

void MessageWriter::AppendVariantOfObjectPath(const ObjectPath& value) {
  MessageWriter variant_writer(nullptr);
  OpenVariant("o", &variant_writer);
  variant_writer.AppendObjectPath(value);
  CloseContainer(&variant_writer);
}

bool MessageWriter::AppendCopyOf(MessageReader* reader) {
  int type = dbus_message_iter_get_arg_type(&reader->raw_message_iter_);
  if (type == DBUS_TYPE_INVALID) return false;
  if (dbus_type_is_basic(type)) {
    if (type == DBUS_TYPE_UNIX_FD) {
      FileDescriptor fd;
      if (!reader->PopFileDescriptor(&fd)) return false;
      AppendFileDescriptor(fd.get());
      return true;
    }
    // Every basic value fits in eight bytes or is a char pointer.
    DBusBasicValue value;
    dbus_message_iter_get_basic(&reader->raw_message_iter_, &value);
    AppendBasic(type, &value);
    dbus_message_iter_next(&reader->raw_message_iter_);
    return true;
  }
  if (type == DBUS_TYPE_ARRAY) {
    // Arrays of fixed-size values (ay above all) copy in one block.
    int element_type =
        dbus_message_iter_get_element_type(&reader->raw_message_iter_);
    if (dbus_type_is_fixed(element_type) && element_type != DBUS_TYPE_UNIX_FD) {
      DBusMessageIter sub_iter;
      dbus_message_iter_recurse(&reader->raw_message_iter_, &sub_iter);
      const void* data = nullptr;
      int count = 0;
      if (dbus_message_iter_get_arg_type(&sub_iter) != DBUS_TYPE_INVALID) {
        dbus_message_iter_get_fixed_array(&sub_iter, &data, &count);
      }
      const char signature[2] = {static_cast<char>(element_type), '\0'};
      MessageWriter array_writer(nullptr);
      OpenArray(signature, &array_writer);
      if (count > 0) {
        CheckOrDie(
            dbus_message_iter_append_fixed_array(
                &array_writer.raw_message_iter_, element_type, &data, count),
            "dbus_message_iter_append_fixed_array");
      }
      CloseContainer(&array_writer);
      dbus_message_iter_next(&reader->raw_message_iter_);
      return true;
    }
  }
  MessageReader sub_reader(nullptr);
  MessageWriter sub_writer(nullptr);
  std::string contained_signature;
  if (type == DBUS_TYPE_ARRAY || type == DBUS_TYPE_VARIANT) {
    DBusMessageIter sub_iter;
    dbus_message_iter_recurse(&reader->raw_message_iter_, &sub_iter);
    char* signature = dbus_message_iter_get_signature(&sub_iter);
    contained_signature = signature ? signature : "";
    dbus_free(signature);
    if (type == DBUS_TYPE_ARRAY) {
      // The sub-iterator's signature is that of the whole element sequence;
      // the array's own signature tells the element type.
      char* array_signature =
          dbus_message_iter_get_signature(&reader->raw_message_iter_);
      contained_signature =
          std::string(array_signature ? array_signature : "a").substr(1);
      dbus_free(array_signature);
    }
  }
  reader->PopContainer(type, &sub_reader);
  switch (type) {
    case DBUS_TYPE_ARRAY:
      OpenArray(contained_signature, &sub_writer);
      break;
    case DBUS_TYPE_VARIANT:
      OpenVariant(contained_signature, &sub_writer);
      break;
    case DBUS_TYPE_STRUCT:
      OpenStruct(&sub_writer);
      break;
    case DBUS_TYPE_DICT_ENTRY:
      OpenDictEntry(&sub_writer);
      break;
    default:
      return false;
  }
  while (sub_reader.HasMoreData()) sub_writer.AppendCopyOf(&sub_reader);
  CloseContainer(&sub_writer);
  return true;
}

// MessageReader -------------------------------------------------------------

MessageReader::MessageReader(Message* message) : message_(message) {
  memset(&raw_message_iter_, 0, sizeof(raw_message_iter_));
  if (message_) {
    dbus_message_iter_init(message_->raw_message(), &raw_message_iter_);
    initialized_ = true;
  }
}

MessageReader::~MessageReader() = default;

bool MessageReader::HasMoreData() {
  return GetDataType() != Message::INVALID_DATA;
}

Message::DataType MessageReader::GetDataType() {
  if (!initialized_) return Message::INVALID_DATA;
  return static_cast<Message::DataType>(
      dbus_message_iter_get_arg_type(&raw_message_iter_));
}

bool MessageReader::IsArrayOf(int element_type) {
  // Without building the signature text: that costs an allocation per
  // array read.
  return GetDataType() == Message::ARRAY &&
         dbus_message_iter_get_element_type(&raw_message_iter_) == element_type;
}

std::string MessageReader::GetDataSignature() {
  if (GetDataType() == Message::INVALID_DATA) return std::string();
  char* signature = dbus_message_iter_get_signature(&raw_message_iter_);
  std::string result = signature ? signature : "";
  dbus_free(signature);
  return result;
}

std::string MessageReader::GetVariantContentSignature() {
  if (GetDataType() != Message::VARIANT) return std::string();
  DBusMessageIter sub_iter;
  dbus_message_iter_recurse(&raw_message_iter_, &sub_iter);
  char* signature = dbus_message_iter_get_signature(&sub_iter);
  std::string result = signature ? signature : "";
  dbus_free(signature);
  return result;
}

bool MessageReader::Skip() {
  if (!HasMoreData()) return false;
  dbus_message_iter_next(&raw_message_iter_);
  return true;
}

bool MessageReader::CheckDataType(int dbus_type) {
  return GetDataType() == dbus_type;
}

bool MessageReader::PopBasic(int dbus_type, void* value) {
  if (!CheckDataType(dbus_type)) return false;
  dbus_message_iter_get_basic(&raw_message_iter_, value);
  dbus_message_iter_next(&raw_message_iter_);
  return true;
}

bool MessageReader::PopByte(uint8_t* value) {
  return PopBasic(DBUS_TYPE_BYTE, value);
}

bool MessageReader::PopBool(bool* value) {
  dbus_bool_t dbus_value = FALSE;
  if (!PopBasic(DBUS_TYPE_BOOLEAN, &dbus_value)) return false;
  *value = dbus_value != FALSE;
  return true;
}

bool MessageReader::PopInt16(int16_t* value) {
  return PopBasic(DBUS_TYPE_INT16, value);
}

bool MessageReader::PopUint16(uint16_t* value) {
  return PopBasic(DBUS_TYPE_UINT16, value);
}

bool MessageReader::PopInt32(int32_t* value) {
  return PopBasic(DBUS_TYPE_INT32, value);
}

bool MessageReader::PopUint32(uint32_t* value) {
  return PopBasic(DBUS_TYPE_UINT32, value);
}

bool MessageReader::PopInt64(int64_t* value) {
  dbus_int64_t dbus_value = 0;
  if (!PopBasic(DBUS_TYPE_INT64, &dbus_value)) return false;
  *value = dbus_value;
  return true;
}

bool MessageReader::PopUint64(uint64_t* value) {
  dbus_uint64_t dbus_value = 0;
  if (!PopBasic(DBUS_TYPE_UINT64, &dbus_value)) return false;
  *value = dbus_value;
  return true;
}

bool MessageReader::PopDouble(double* value) {
  return PopBasic(DBUS_TYPE_DOUBLE, value);
}

bool MessageReader::PopString(std::string* value) {
  const char* pointer = nullptr;
  if (!PopBasic(DBUS_TYPE_STRING, &pointer)) return false;
  value->assign(pointer);
  return true;
}

bool MessageReader::PopObjectPath(ObjectPath* value) {
  const char* pointer = nullptr;
  if (!PopBasic(DBUS_TYPE_OBJECT_PATH, &pointer)) return false;
  *value = ObjectPath(pointer);
  return true;
}

bool MessageReader::PopSignature(std::string* value) {
  const char* pointer = nullptr;
  if (!PopBasic(DBUS_TYPE_SIGNATURE, &pointer)) return false;
  value->assign(pointer);
  return true;
}

bool MessageReader::PopFileDescriptor(FileDescriptor* value) {
  // libdbus hands out a duplicate that the caller owns.
  int fd = -1;
  if (!PopBasic(DBUS_TYPE_UNIX_FD, &fd)) return false;
  value->reset(fd);
  return fd >= 0;
}

bool MessageReader::PopContainer(int dbus_type, MessageReader* sub_reader) {
  if (!CheckDataType(dbus_type)) return false;
  dbus_message_iter_recurse(&raw_message_iter_, &sub_reader->raw_message_iter_);
  sub_reader->message_ = message_;
  sub_reader->initialized_ = true;
  dbus_message_iter_next(&raw_message_iter_);
  return true;
}

bool MessageReader::PopArray(MessageReader* sub_reader) {
  return PopContainer(DBUS_TYPE_ARRAY, sub_reader);
}

bool MessageReader::PopStruct(MessageReader* sub_reader) {
  return PopContainer(DBUS_TYPE_STRUCT, sub_reader);
}

bool MessageReader::PopDictEntry(MessageReader* sub_reader) {
  return PopContainer(DBUS_TYPE_DICT_ENTRY, sub_reader);
}

bool MessageReader::PopVariant(MessageReader* sub_reader) {
  return PopContainer(DBUS_TYPE_VARIANT, sub_reader);
}

bool MessageReader::PopArrayOfBytes(const uint8_t** bytes, size_t* length) {
  if (!IsArrayOf(DBUS_TYPE_BYTE)) return false;
  MessageReader array_reader(nullptr);
  PopArray(&array_reader);
  if (!array_reader.HasMoreData()) {
    *bytes = nullptr;
    *length = 0;
    return true;
  }
  int int_length = 0;
  dbus_message_iter_get_fixed_array(&array_reader.raw_message_iter_, bytes,
                                    &int_length);
  *length = static_cast<size_t>(int_length);
  return true;
}

bool MessageReader::PopArrayOfBytesAsVector(std::vector<uint8_t>* bytes) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (!PopArrayOfBytes(&data, &length)) return false;
  bytes->assign(data, data + length);
  return true;
}

namespace {

template <typename T, typename Pop>
bool PopArrayOf(MessageReader* reader, int element_type, std::vector<T>* values,
                Pop pop) {
  if (!reader->IsArrayOf(element_type)) return false;
  MessageReader array_reader(nullptr);
  reader->PopArray(&array_reader);
  values->clear();
  while (array_reader.HasMoreData()) {
    T value{};
    if (!pop(&array_reader, &value)) return false;
    values->push_back(std::move(value));
  }
  return true;
}

}  // namespace

bool MessageReader::PopArrayOfInt32s(std::vector<int32_t>* values) {
  return PopArrayOf(
      this, DBUS_TYPE_INT32, values,
      [](MessageReader* r, int32_t* v) { return r->PopInt32(v); });
}

bool MessageReader::PopArrayOfUint32s(std::vector<uint32_t>* values) {
  return PopArrayOf(
      this, DBUS_TYPE_UINT32, values,
      [](MessageReader* r, uint32_t* v) { return r->PopUint32(v); });
}

bool MessageReader::PopArrayOfDoubles(std::vector<double>* values) {
  return PopArrayOf(
      this, DBUS_TYPE_DOUBLE, values,
      [](MessageReader* r, double* v) { return r->PopDouble(v); });
}

bool MessageReader::PopArrayOfStrings(std::vector<std::string>* values) {
  return PopArrayOf(
      this, DBUS_TYPE_STRING, values,
      [](MessageReader* r, std::string* v) { return r->PopString(v); });
}

bool MessageReader::PopArrayOfObjectPaths(std::vector<ObjectPath>* values) {
  return PopArrayOf(
      this, DBUS_TYPE_OBJECT_PATH, values,
      [](MessageReader* r, ObjectPath* v) { return r->PopObjectPath(v); });
}

bool MessageReader::PopDictOfStrings(
    std::map<std::string, std::string>* values) {
  if (GetDataSignature() != "a{ss}") return false;
  MessageReader array_reader(nullptr);
  PopArray(&array_reader);
  values->clear();
  while (array_reader.HasMoreData()) {
    MessageReader entry_reader(nullptr);
    std::string key;
    std::string value;
    if (!array_reader.PopDictEntry(&entry_reader) ||
        !entry_reader.PopString(&key) || !entry_reader.PopString(&value)) {
      return false;
    }
    (*values)[key] = value;
  }
  return true;
}

bool MessageReader::PopVariantOfBasic(int dbus_type, void* value) {
  if (!CheckDataType(DBUS_TYPE_VARIANT)) return false;
  DBusMessageIter sub_iter;
  dbus_message_iter_recurse(&raw_message_iter_, &sub_iter);
  if (dbus_message_iter_get_arg_type(&sub_iter) != dbus_type) return false;
  dbus_message_iter_get_basic(&sub_iter, value);
  dbus_message_iter_next(&raw_message_iter_);
  return true;
}

bool MessageReader::PopVariantOfByte(uint8_t* value) {
  return PopVariantOfBasic(DBUS_TYPE_BYTE, value);
}

bool MessageReader::PopVariantOfBool(bool* value) {
  dbus_bool_t dbus_value = FALSE;
  if (!PopVariantOfBasic(DBUS_TYPE_BOOLEAN, &dbus_value)) return false;
  *value = dbus_value != FALSE;
  return true;
}

bool MessageReader::PopVariantOfInt16(int16_t* value) {
  return PopVariantOfBasic(DBUS_TYPE_INT16, value);
}

bool MessageReader::PopVariantOfUint16(uint16_t* value) {
  return PopVariantOfBasic(DBUS_TYPE_UINT16, value);
}

bool MessageReader::PopVariantOfInt32(int32_t* value) {
  return PopVariantOfBasic(DBUS_TYPE_INT32, value);
}

bool MessageReader::PopVariantOfUint32(uint32_t* value) {
  return PopVariantOfBasic(DBUS_TYPE_UINT32, value);
}

bool MessageReader::PopVariantOfInt64(int64_t* value) {
  dbus_int64_t dbus_value = 0;
  if (!PopVariantOfBasic(DBUS_TYPE_INT64, &dbus_value)) return false;
  *value = dbus_value;
  return true;
}

bool MessageReader::PopVariantOfUint64(uint64_t* value) {
  dbus_uint64_t dbus_value = 0;
  if (!PopVariantOfBasic(DBUS_TYPE_UINT64, &dbus_value)) return false;
  *value = dbus_value;
  return true;
}

bool MessageReader::PopVariantOfDouble(double* value) {
  return PopVariantOfBasic(DBUS_TYPE_DOUBLE, value);
}

bool MessageReader::PopVariantOfString(std::string* value) {
  const char* pointer = nullptr;
  if (!PopVariantOfBasic(DBUS_TYPE_STRING, &pointer)) return false;
  value->assign(pointer);
  return true;
}

bool MessageReader::PopVariantOfObjectPath(ObjectPath* value) {
  const char* pointer = nullptr;
  if (!PopVariantOfBasic(DBUS_TYPE_OBJECT_PATH, &pointer)) return false;
  *value = ObjectPath(pointer);
  return true;
}

void LogFailedCall(const std::string& interface, const std::string& member,
                   const std::string& service, const std::string& path,
                   const std::string& error_name,
                   const std::string& error_message) {
  LOG(ERROR) << "Failed to call " << interface << "." << member << " on "
             << service << " " << path << ": " << error_name << ": "
             << error_message;
}

}  // namespace dbus
