#include "platform/dbus/values.h"

namespace dbus {

void AppendVariant(MessageWriter* w, bool v) { w->AppendVariantOfBool(v); }
void AppendVariant(MessageWriter* w, uint8_t v) { w->AppendVariantOfByte(v); }
void AppendVariant(MessageWriter* w, int16_t v) { w->AppendVariantOfInt16(v); }
void AppendVariant(MessageWriter* w, uint16_t v) {
  w->AppendVariantOfUint16(v);
}
void AppendVariant(MessageWriter* w, int32_t v) { w->AppendVariantOfInt32(v); }
void AppendVariant(MessageWriter* w, uint32_t v) {
  w->AppendVariantOfUint32(v);
}
void AppendVariant(MessageWriter* w, int64_t v) { w->AppendVariantOfInt64(v); }
void AppendVariant(MessageWriter* w, uint64_t v) {
  w->AppendVariantOfUint64(v);
}
void AppendVariant(MessageWriter* w, double v) { w->AppendVariantOfDouble(v); }
void AppendVariant(MessageWriter* w, const std::string& v) {
  w->AppendVariantOfString(v);
}
void AppendVariant(MessageWriter* w, const ObjectPath& v) {
  w->AppendVariantOfObjectPath(v);
}

void AppendVariant(MessageWriter* w, const std::vector<uint8_t>& v) {
  MessageWriter variant(nullptr);
  w->OpenVariant("ay", &variant);
  variant.AppendArrayOfBytes(v);
  w->CloseContainer(&variant);
}

void AppendVariant(MessageWriter* w, const std::vector<std::string>& v) {
  MessageWriter variant(nullptr);
  w->OpenVariant("as", &variant);
  variant.AppendArrayOfStrings(v);
  w->CloseContainer(&variant);
}

void AppendVariant(MessageWriter* w, const std::vector<ObjectPath>& v) {
  MessageWriter variant(nullptr);
  w->OpenVariant("ao", &variant);
  variant.AppendArrayOfObjectPaths(v);
  w->CloseContainer(&variant);
}

void AppendVariant(MessageWriter* w,
                   const std::map<std::string, std::string>& v) {
  MessageWriter variant(nullptr);
  w->OpenVariant("a{ss}", &variant);
  variant.AppendDictOfStrings(v);
  w->CloseContainer(&variant);
}

bool PopVariant(MessageReader* r, bool* v) { return r->PopVariantOfBool(v); }
bool PopVariant(MessageReader* r, uint8_t* v) { return r->PopVariantOfByte(v); }
bool PopVariant(MessageReader* r, int16_t* v) {
  return r->PopVariantOfInt16(v);
}
bool PopVariant(MessageReader* r, uint16_t* v) {
  return r->PopVariantOfUint16(v);
}
bool PopVariant(MessageReader* r, int32_t* v) {
  return r->PopVariantOfInt32(v);
}
bool PopVariant(MessageReader* r, uint32_t* v) {
  return r->PopVariantOfUint32(v);
}
bool PopVariant(MessageReader* r, int64_t* v) {
  return r->PopVariantOfInt64(v);
}
bool PopVariant(MessageReader* r, uint64_t* v) {
  return r->PopVariantOfUint64(v);
}
bool PopVariant(MessageReader* r, double* v) {
  return r->PopVariantOfDouble(v);
}
bool PopVariant(MessageReader* r, std::string* v) {
  return r->PopVariantOfString(v);
}
bool PopVariant(MessageReader* r, ObjectPath* v) {
  return r->PopVariantOfObjectPath(v);
}

namespace {

// Pops a variant whose contents |pop| reads completely; does not advance
// when the variant holds another type.
template <typename Pop>
bool PopVariantWith(MessageReader* r, const char* signature, Pop pop) {
  if (r->GetVariantContentSignature() != signature) return false;
  MessageReader variant(nullptr);
  return r->PopVariant(&variant) && pop(&variant);
}

}  // namespace

bool PopVariant(MessageReader* r, std::vector<uint8_t>* v) {
  return PopVariantWith(r, "ay", [v](MessageReader* variant) {
    return variant->PopArrayOfBytesAsVector(v);
  });
}

bool PopVariant(MessageReader* r, std::vector<std::string>* v) {
  return PopVariantWith(r, "as", [v](MessageReader* variant) {
    return variant->PopArrayOfStrings(v);
  });
}

bool PopVariant(MessageReader* r, std::vector<ObjectPath>* v) {
  return PopVariantWith(r, "ao", [v](MessageReader* variant) {
    return variant->PopArrayOfObjectPaths(v);
  });
}

bool PopVariant(MessageReader* r, std::map<std::string, std::string>* v) {
  return PopVariantWith(r, "a{ss}", [v](MessageReader* variant) {
    return variant->PopDictOfStrings(v);
  });
}

}  // namespace dbus
