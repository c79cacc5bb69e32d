#ifndef PLATFORM_DBUS_VALUES_H_
#define PLATFORM_DBUS_VALUES_H_

#include <map>
#include <string>
#include <vector>

#include "platform/dbus/message.h"

namespace dbus {

// Typed variant helpers for the property types the programs use. Each
// AppendVariant writes one "v"; each PopVariant reads one and fails, without
// advancing, on another contained type.
void AppendVariant(MessageWriter* writer, bool value);
void AppendVariant(MessageWriter* writer, uint8_t value);
void AppendVariant(MessageWriter* writer, int16_t value);
void AppendVariant(MessageWriter* writer, uint16_t value);
void AppendVariant(MessageWriter* writer, int32_t value);
void AppendVariant(MessageWriter* writer, uint32_t value);
void AppendVariant(MessageWriter* writer, int64_t value);
void AppendVariant(MessageWriter* writer, uint64_t value);
void AppendVariant(MessageWriter* writer, double value);
void AppendVariant(MessageWriter* writer, const std::string& value);
void AppendVariant(MessageWriter* writer, const ObjectPath& value);
void AppendVariant(MessageWriter* writer, const std::vector<uint8_t>& value);
void AppendVariant(MessageWriter* writer,
                   const std::vector<std::string>& value);
void AppendVariant(MessageWriter* writer, const std::vector<ObjectPath>& value);
void AppendVariant(MessageWriter* writer,
                   const std::map<std::string, std::string>& value);

bool PopVariant(MessageReader* reader, bool* value);
bool PopVariant(MessageReader* reader, uint8_t* value);
bool PopVariant(MessageReader* reader, int16_t* value);
bool PopVariant(MessageReader* reader, uint16_t* value);
bool PopVariant(MessageReader* reader, int32_t* value);
bool PopVariant(MessageReader* reader, uint32_t* value);
bool PopVariant(MessageReader* reader, int64_t* value);
bool PopVariant(MessageReader* reader, uint64_t* value);
bool PopVariant(MessageReader* reader, double* value);
bool PopVariant(MessageReader* reader, std::string* value);
bool PopVariant(MessageReader* reader, ObjectPath* value);
bool PopVariant(MessageReader* reader, std::vector<uint8_t>* value);
bool PopVariant(MessageReader* reader, std::vector<std::string>* value);
bool PopVariant(MessageReader* reader, std::vector<ObjectPath>* value);
bool PopVariant(MessageReader* reader,
                std::map<std::string, std::string>* value);

}  // namespace dbus

#endif  // PLATFORM_DBUS_VALUES_H_
