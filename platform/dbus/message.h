#ifndef PLATFORM_DBUS_MESSAGE_H_
#define PLATFORM_DBUS_MESSAGE_H_

#include <dbus/dbus.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/file_descriptor.h"
#include "platform/dbus/object_path.h"

namespace dbus {

class ObjectProxy;

// A D-Bus message. Owns one reference to the underlying libdbus message.
class Message {
 public:
  enum MessageType {
    MESSAGE_INVALID = DBUS_MESSAGE_TYPE_INVALID,
    MESSAGE_METHOD_CALL = DBUS_MESSAGE_TYPE_METHOD_CALL,
    MESSAGE_METHOD_RETURN = DBUS_MESSAGE_TYPE_METHOD_RETURN,
    MESSAGE_SIGNAL = DBUS_MESSAGE_TYPE_SIGNAL,
    MESSAGE_ERROR = DBUS_MESSAGE_TYPE_ERROR,
  };

  enum DataType {
    INVALID_DATA = DBUS_TYPE_INVALID,
    BYTE = DBUS_TYPE_BYTE,
    BOOL = DBUS_TYPE_BOOLEAN,
    INT16 = DBUS_TYPE_INT16,
    UINT16 = DBUS_TYPE_UINT16,
    INT32 = DBUS_TYPE_INT32,
    UINT32 = DBUS_TYPE_UINT32,
    INT64 = DBUS_TYPE_INT64,
    UINT64 = DBUS_TYPE_UINT64,
    DOUBLE = DBUS_TYPE_DOUBLE,
    STRING = DBUS_TYPE_STRING,
    OBJECT_PATH = DBUS_TYPE_OBJECT_PATH,
    SIGNATURE = DBUS_TYPE_SIGNATURE,
    UNIX_FD = DBUS_TYPE_UNIX_FD,
    ARRAY = DBUS_TYPE_ARRAY,
    STRUCT = DBUS_TYPE_STRUCT,
    DICT_ENTRY = DBUS_TYPE_DICT_ENTRY,
    VARIANT = DBUS_TYPE_VARIANT,
  };

  virtual ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  DBusMessage* raw_message() const { return raw_message_; }
  MessageType GetMessageType() const;

  virtual bool SetDestination(const std::string& destination);
  virtual bool SetPath(const ObjectPath& path);
  bool SetInterface(const std::string& interface);
  bool SetMember(const std::string& member);
  bool SetErrorName(const std::string& error_name);
  bool SetSender(const std::string& sender);
  void SetSerial(uint32_t serial);
  void SetReplySerial(uint32_t reply_serial);

  std::string GetDestination() const;
  ObjectPath GetPath() const;
  std::string GetInterface() const;
  std::string GetMember() const;
  std::string GetErrorName() const;
  std::string GetSender() const;
  std::string GetSignature() const;
  uint32_t GetSerial() const;
  uint32_t GetReplySerial() const;

  // A one-line description with the header fields and the argument
  // signature, for logs.
  std::string ToString() const;

 protected:
  Message() = default;
  // Takes ownership of one reference of |raw_message|.
  void Init(DBusMessage* raw_message);

 private:
  DBusMessage* raw_message_ = nullptr;
};

class MethodCall : public Message {
 public:
  // The destination and path are set later, by the proxy that sends it,
  // which makes libdbus build the header again: a call meant for a proxy is
  // better built addressed, with one of the forms below.
  MethodCall(const std::string& interface_name, const std::string& method_name);
  // Addressed from the start: libdbus builds the header once, instead of
  // again for each field set afterwards, which costs about as much as the
  // rest of a small call's marshalling.
  MethodCall(const std::string& service_name, const ObjectPath& object_path,
             const std::string& interface_name, const std::string& method_name);
  // Addressed to the proxy's service and object, whose names the proxy has
  // already checked.
  MethodCall(const ObjectProxy& proxy, const std::string& interface_name,
             const std::string& method_name);
  // Takes a new reference of |raw_message|, which must be a method call.
  static std::unique_ptr<MethodCall> FromRawMessage(DBusMessage* raw_message);

  bool SetDestination(const std::string& destination) override;
  bool SetPath(const ObjectPath& path) override;

  // Whether the message was built addressed to this service and path, so a
  // proxy of them need not set either again.
  bool IsAddressedTo(const std::string& service_name,
                     const ObjectPath& object_path) const {
    return addressed_ && service_name == service_name_ &&
           object_path == object_path_;
  }

 private:
  MethodCall() = default;
  // Builds the message in one go when every name is valid, else in steps.
  void Build(const std::string& service_name, const ObjectPath& object_path,
             bool target_valid, const std::string& interface_name,
             const std::string& method_name);

  bool addressed_ = false;
  std::string service_name_;
  ObjectPath object_path_;
};

class Signal : public Message {
 public:
  Signal(const std::string& interface_name, const std::string& method_name);
  static std::unique_ptr<Signal> FromRawMessage(DBusMessage* raw_message);

 private:
  Signal() = default;
};

class Response : public Message {
 public:
  // Takes a new reference of |raw_message| (a method return or an error).
  static std::unique_ptr<Response> FromRawMessage(DBusMessage* raw_message);
  // A method return that answers |method_call|.
  static std::unique_ptr<Response> FromMethodCall(MethodCall* method_call);
  // A method return not tied to a call, for tests.
  static std::unique_ptr<Response> CreateEmpty();

 protected:
  Response() = default;
};

class ErrorResponse : public Response {
 public:
  static std::unique_ptr<ErrorResponse> FromRawMessage(
      DBusMessage* raw_message);
  static std::unique_ptr<ErrorResponse> FromMethodCall(
      MethodCall* method_call, const std::string& error_name,
      const std::string& error_message);

  // The error's text, the first string argument when there is one.
  std::string GetErrorMessage() const;

 private:
  ErrorResponse() = default;
};

// Appends arguments to a message. A writer for a container (array, struct,
// dict entry, variant) is opened from its parent and must be closed with
// CloseContainer before the parent is written to again.
class MessageWriter {
 public:
  // |message| may be null for a writer that OpenXxx() will initialise.
  explicit MessageWriter(Message* message);
  ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  void AppendByte(uint8_t value);
  void AppendBool(bool value);
  void AppendInt16(int16_t value);
  void AppendUint16(uint16_t value);
  void AppendInt32(int32_t value);
  void AppendUint32(uint32_t value);
  void AppendInt64(int64_t value);
  void AppendUint64(uint64_t value);
  void AppendDouble(double value);
  void AppendString(const std::string& value);
  void AppendObjectPath(const ObjectPath& value);
  void AppendSignature(const std::string& value);
  // The bus duplicates |fd| when the message is sent; the caller keeps it.
  void AppendFileDescriptor(int fd);

  // |signature| is the signature of the array's element ("s", "{sv}", ...).
  void OpenArray(const std::string& signature, MessageWriter* writer);
  // |signature| is the signature of the contained value.
  void OpenVariant(const std::string& signature, MessageWriter* writer);
  void OpenStruct(MessageWriter* writer);
  void OpenDictEntry(MessageWriter* writer);
  void CloseContainer(MessageWriter* writer);

  // Fast paths for common arrays.
  void AppendArrayOfBytes(const uint8_t* values, size_t length);
  void AppendArrayOfBytes(const std::vector<uint8_t>& values);
  void AppendArrayOfInt32s(const std::vector<int32_t>& values);
  void AppendArrayOfUint32s(const std::vector<uint32_t>& values);
  void AppendArrayOfDoubles(const std::vector<double>& values);
  void AppendArrayOfStrings(const std::vector<std::string>& values);
  void AppendArrayOfObjectPaths(const std::vector<ObjectPath>& values);
  // a{ss}
  void AppendDictOfStrings(const std::map<std::string, std::string>& values);

  // A variant holding one basic value.
  void AppendVariantOfByte(uint8_t value);
  void AppendVariantOfBool(bool value);
  void AppendVariantOfInt16(int16_t value);
  void AppendVariantOfUint16(uint16_t value);
  void AppendVariantOfInt32(int32_t value);
  void AppendVariantOfUint32(uint32_t value);
  void AppendVariantOfInt64(int64_t value);
  void AppendVariantOfUint64(uint64_t value);
  void AppendVariantOfDouble(double value);
  void AppendVariantOfString(const std::string& value);
  void AppendVariantOfObjectPath(const ObjectPath& value);

  // Appends a copy of the next complete value of |reader| (of any type)
  // and advances |reader| past it. False when |reader| has no more data.
  bool AppendCopyOf(class MessageReader* reader);

 private:
  void AppendBasic(int dbus_type, const void* value);
  void AppendVariantOfBasic(int dbus_type, const void* value);
  // OpenArray for the element signatures written here, which need no check.
  void OpenArrayOf(const char* signature, MessageWriter* writer);

  Message* message_;
  DBusMessageIter raw_message_iter_;
  bool container_is_open_ = false;
};

// Reads the arguments of a message in order. PopXxx() returns false, and
// does not advance, when the next value is of another type or there is none.
class MessageReader {
 public:
  explicit MessageReader(Message* message);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  bool HasMoreData();

  bool PopByte(uint8_t* value);
  bool PopBool(bool* value);
  bool PopInt16(int16_t* value);
  bool PopUint16(uint16_t* value);
  bool PopInt32(int32_t* value);
  bool PopUint32(uint32_t* value);
  bool PopInt64(int64_t* value);
  bool PopUint64(uint64_t* value);
  bool PopDouble(double* value);
  bool PopString(std::string* value);
  bool PopObjectPath(ObjectPath* value);
  bool PopSignature(std::string* value);
  // The caller owns the received descriptor.
  bool PopFileDescriptor(FileDescriptor* value);

  bool PopArray(MessageReader* sub_reader);
  bool PopStruct(MessageReader* sub_reader);
  bool PopDictEntry(MessageReader* sub_reader);
  bool PopVariant(MessageReader* sub_reader);

  // |bytes| points into the message and lives as long as the message. An
  // empty array gives a null pointer and length 0.
  bool PopArrayOfBytes(const uint8_t** bytes, size_t* length);
  bool PopArrayOfBytesAsVector(std::vector<uint8_t>* bytes);
  bool PopArrayOfInt32s(std::vector<int32_t>* values);
  bool PopArrayOfUint32s(std::vector<uint32_t>* values);
  bool PopArrayOfDoubles(std::vector<double>* values);
  bool PopArrayOfStrings(std::vector<std::string>* values);
  bool PopArrayOfObjectPaths(std::vector<ObjectPath>* values);
  // a{ss}
  bool PopDictOfStrings(std::map<std::string, std::string>* values);

  bool PopVariantOfByte(uint8_t* value);
  bool PopVariantOfBool(bool* value);
  bool PopVariantOfInt16(int16_t* value);
  bool PopVariantOfUint16(uint16_t* value);
  bool PopVariantOfInt32(int32_t* value);
  bool PopVariantOfUint32(uint32_t* value);
  bool PopVariantOfInt64(int64_t* value);
  bool PopVariantOfUint64(uint64_t* value);
  bool PopVariantOfDouble(double* value);
  bool PopVariantOfString(std::string* value);
  bool PopVariantOfObjectPath(ObjectPath* value);

  // Type of the next value; INVALID_DATA at the end.
  Message::DataType GetDataType();
  // Full signature of the next value ("a{sv}"); empty at the end.
  std::string GetDataSignature();
  // Whether the next value is an array of `element_type` (DBUS_TYPE_BYTE).
  bool IsArrayOf(int element_type);
  // Signature of what the next value holds when it is a variant ("ay");
  // empty otherwise.
  std::string GetVariantContentSignature();
  // Skips the next value. False at the end.
  bool Skip();

 private:
  friend class MessageWriter;
  bool CheckDataType(int dbus_type);
  bool PopBasic(int dbus_type, void* value);
  bool PopContainer(int dbus_type, MessageReader* sub_reader);
  bool PopVariantOfBasic(int dbus_type, void* value);

  Message* message_;
  DBusMessageIter raw_message_iter_;
  bool initialized_ = false;
};

// Logs a method call that failed as the binding logs every one: "Failed to
// call INTERFACE.MEMBER on SERVICE PATH: ERROR NAME: ERROR MESSAGE".
void LogFailedCall(const std::string& interface, const std::string& member,
                   const std::string& service, const std::string& path,
                   const std::string& error_name,
                   const std::string& error_message);

}  // namespace dbus

#endif  // PLATFORM_DBUS_MESSAGE_H_
