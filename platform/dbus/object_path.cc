#include "platform/dbus/object_path.h"

#include <ostream>

namespace dbus {

namespace {

bool IsPathElementChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool ObjectPath::IsValid() const {
  if (value_.empty() || value_[0] != '/') return false;
  if (value_.size() == 1) return true;
  bool previous_was_slash = true;
  for (size_t i = 1; i < value_.size(); ++i) {
    char c = value_[i];
    if (c == '/') {
      if (previous_was_slash) return false;
      previous_was_slash = true;
    } else if (IsPathElementChar(c)) {
      previous_was_slash = false;
    } else {
      return false;
    }
  }
  return !previous_was_slash;
}

std::ostream& operator<<(std::ostream& out, const ObjectPath& path) {
  return out << path.value();
}

}  // namespace dbus
