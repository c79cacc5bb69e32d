#ifndef PLATFORM_DBUS_OBJECT_PATH_H_
#define PLATFORM_DBUS_OBJECT_PATH_H_

#include <iosfwd>
#include <string>

namespace dbus {

// A D-Bus object path ("/org/example/Object"). Holds any text; IsValid()
// tells whether the bus would accept it.
class ObjectPath {
 public:
  ObjectPath() = default;
  explicit ObjectPath(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }

  // A valid path is "/" or a sequence of "/" + one or more of [A-Za-z0-9_],
  // with no trailing slash.
  bool IsValid() const;

  bool operator<(const ObjectPath& that) const { return value_ < that.value_; }
  bool operator==(const ObjectPath& that) const {
    return value_ == that.value_;
  }
  bool operator!=(const ObjectPath& that) const { return !(*this == that); }

 private:
  std::string value_;
};

std::ostream& operator<<(std::ostream& out, const ObjectPath& path);

}  // namespace dbus

#endif  // PLATFORM_DBUS_OBJECT_PATH_H_
