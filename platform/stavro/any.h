// A value of any copyable type, tested and read back by its exact type: an
// Any holding an int32_t is not an int64_t nor a uint32_t. This is how D-Bus
// variants ("v") are held; see dbus/data_serialization.h for the types a
// variant can carry on the bus.

#ifndef PLATFORM_STAVRO_ANY_H_
#define PLATFORM_STAVRO_ANY_H_

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace stavro {

namespace internal {

[[noreturn]] void AnyTypeMismatch(const std::type_info& held,
                                  const std::type_info& wanted);
// The demangled C++ name of |type|.
std::string TypeName(const std::type_info& type);

template <typename T, typename = void>
struct IsEqualityComparable : std::false_type {};
template <typename T>
struct IsEqualityComparable<T, std::void_t<decltype(std::declval<const T&>() ==
                                                    std::declval<const T&>())>>
    : std::true_type {};

class AnyData {
 public:
  virtual ~AnyData() = default;
  virtual const std::type_info& GetType() const = 0;
  virtual std::unique_ptr<AnyData> Clone() const = 0;
  // Same type and equal contents.
  virtual bool Equals(const AnyData& other) const = 0;
};

template <typename T>
class AnyDataOf : public AnyData {
 public:
  template <typename U>
  explicit AnyDataOf(U&& value) : value_(std::forward<U>(value)) {}
  const std::type_info& GetType() const override { return typeid(T); }
  std::unique_ptr<AnyData> Clone() const override {
    return std::make_unique<AnyDataOf<T>>(value_);
  }
  bool Equals(const AnyData& other) const override {
    if (other.GetType() != typeid(T)) return false;
    if constexpr (IsEqualityComparable<T>::value) {
      return value_ == static_cast<const AnyDataOf<T>&>(other).value_;
    } else {
      return this == &other;
    }
  }
  T value_;
};

// String literals are held as std::string.
template <typename T>
using AnyStorageType =
    std::conditional_t<std::is_same_v<std::decay_t<T>, const char*> ||
                           std::is_same_v<std::decay_t<T>, char*>,
                       std::string, std::decay_t<T>>;

}  // namespace internal

class Any {
 public:
  Any() = default;
  Any(const Any& other) : data_(other.data_ ? other.data_->Clone() : nullptr) {}
  Any(Any&& other) noexcept = default;
  template <typename T,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Any>>>
  Any(T&& value)  // NOLINT(runtime/explicit): implicit like a D-Bus variant.
      : data_(
            std::make_unique<internal::AnyDataOf<internal::AnyStorageType<T>>>(
                std::forward<T>(value))) {}

  Any& operator=(const Any& other) {
    if (this != &other) data_ = other.data_ ? other.data_->Clone() : nullptr;
    return *this;
  }
  Any& operator=(Any&& other) noexcept = default;
  template <typename T,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Any>>>
  Any& operator=(T&& value) {
    data_ = std::make_unique<internal::AnyDataOf<internal::AnyStorageType<T>>>(
        std::forward<T>(value));
    return *this;
  }

  // Equal when both are empty, or both hold the same type with equal
  // contents.
  bool operator==(const Any& other) const {
    if (!data_ || !other.data_) return !data_ && !other.data_;
    return data_->Equals(*other.data_);
  }
  bool operator!=(const Any& other) const { return !(*this == other); }

  bool IsEmpty() const { return !data_; }
  void Clear() { data_.reset(); }
  void Swap(Any& other) { data_.swap(other.data_); }

  // typeid(void) when empty.
  const std::type_info& GetType() const {
    return data_ ? data_->GetType() : typeid(void);
  }

  // True when the held value's type is exactly T.
  template <typename T>
  bool IsTypeCompatible() const {
    return data_ && data_->GetType() == typeid(std::decay_t<T>);
  }

  // The held value; holding another type is a programming error.
  template <typename T>
  const T& Get() const {
    const T* value = GetPtr<T>();
    if (!value) internal::AnyTypeMismatch(GetType(), typeid(T));
    return *value;
  }

  // The held value or null when the type is not exactly T.
  template <typename T>
  const T* GetPtr() const {
    if (!IsTypeCompatible<T>()) return nullptr;
    return &static_cast<const internal::AnyDataOf<std::decay_t<T>>*>(
                data_.get())
                ->value_;
  }
  template <typename T>
  T* GetPtr() {
    if (!IsTypeCompatible<T>()) return nullptr;
    return &static_cast<internal::AnyDataOf<std::decay_t<T>>*>(data_.get())
                ->value_;
  }

  // Copies the value into |out| when the type is exactly T.
  template <typename T>
  bool GetValue(T* out) const {
    const T* value = GetPtr<T>();
    if (!value) return false;
    *out = *value;
    return true;
  }

  // The held value, or |default_value| for an empty Any or another type.
  template <typename T>
  T TryGet(const T& default_value = T()) const {
    const T* value = GetPtr<T>();
    return value ? *value : default_value;
  }

 private:
  std::unique_ptr<internal::AnyData> data_;
};

}  // namespace stavro

#endif  // PLATFORM_STAVRO_ANY_H_
