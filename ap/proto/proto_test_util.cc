#include "ap/proto/proto_test_util.h"

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>

namespace quorvane {
namespace ap {
namespace proto_test {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;

std::string Bytes(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int nibble = std::isdigit(static_cast<unsigned char>(c))
                     ? c - '0'
                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string Serialize(const Message& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return bytes;
}

void ExpectEncodesTo(const Message& message, const std::string& hex) {
  const std::string bytes = Serialize(message);
  EXPECT_EQ(Hex(bytes), Hex(Bytes(hex)));
  EXPECT_EQ(message.ByteSizeLong(), bytes.size());

  std::unique_ptr<Message> parsed(message.New());
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(*parsed, message));
}

std::vector<int> WireFieldNumbers(const std::string& bytes) {
  UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) {
    numbers.push_back(fields.field(i).number());
  }
  return numbers;
}

void Populate(Message* message, int depth) {
  const Descriptor* descriptor = message->GetDescriptor();
  const Reflection* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const int count = field->is_repeated() ? 2 : 1;
    for (int n = 0; n < count; ++n) {
      const int seed = field->number() * 10 + n + depth;
      const bool repeated = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_BOOL:
          // Defaults are false or true; flip each one.
          if (repeated) {
            reflection->AddBool(message, field, true);
          } else {
            reflection->SetBool(message, field, !field->default_value_bool());
          }
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          // Negative values exercise the ten-byte varint form (and the
          // zig-zag form of sint32).
          repeated ? reflection->AddInt32(message, field, -seed)
                   : reflection->SetInt32(message, field, -seed);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          repeated ? reflection->AddUInt32(message, field, 0x80000000u + seed)
                   : reflection->SetUInt32(message, field, 0x80000000u + seed);
          break;
        case FieldDescriptor::CPPTYPE_INT64: {
          // Beyond 32 bits, alternating in sign.
          const int64_t value = (n % 2 ? -1 : 1) * ((int64_t{1} << 40) + seed);
          repeated ? reflection->AddInt64(message, field, value)
                   : reflection->SetInt64(message, field, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64:
          repeated ? reflection->AddUInt64(message, field,
                                           (uint64_t{1} << 40) + seed)
                   : reflection->SetUInt64(message, field,
                                           (uint64_t{1} << 40) + seed);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE: {
          // A fraction that has no short decimal form.
          const double value = -seed - 1.0 / 3.0;
          repeated ? reflection->AddDouble(message, field, value)
                   : reflection->SetDouble(message, field, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
          const float value = -seed - 1.0f / 3.0f;
          repeated ? reflection->AddFloat(message, field, value)
                   : reflection->SetFloat(message, field, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          // Bytes that are not UTF-8 must pass through untouched.
          std::string value = field->name() + "-" + std::to_string(seed);
          value.push_back('\xff');
          value.push_back('\0');
          value += "\"\n";
          value.push_back(static_cast<char>(0x80 + n));
          repeated ? reflection->AddString(message, field, value)
                   : reflection->SetString(message, field, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_ENUM: {
          const auto* values = field->enum_type();
          const auto* value = values->value(values->value_count() - 1 - n);
          repeated ? reflection->AddEnum(message, field, value)
                   : reflection->SetEnum(message, field, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          Populate(repeated ? reflection->AddMessage(message, field)
                            : reflection->MutableMessage(message, field),
                   depth + 1);
          break;
        default:
          ADD_FAILURE() << "Populate() does not handle " << field->full_name();
      }
    }
  }
}

std::vector<const Descriptor*> AllMessageTypes(const FileDescriptor* file) {
  std::vector<const Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) {
    all.push_back(file->message_type(i));
  }
  for (size_t i = 0; i < all.size(); ++i) {
    for (int j = 0; j < all[i]->nested_type_count(); ++j) {
      all.push_back(all[i]->nested_type(j));
    }
  }
  return all;
}

}  // namespace proto_test
}  // namespace ap
}  // namespace quorvane
