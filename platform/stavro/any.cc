#include "platform/stavro/any.h"

#include <cxxabi.h>
#include <stdlib.h>

#include "platform/base/logging.h"

namespace stavro {
namespace internal {

namespace {
std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && name) ? name : type.name();
  free(name);
  return result;
}
}  // namespace

std::string TypeName(const std::type_info& type) { return Demangle(type); }

void AnyTypeMismatch(const std::type_info& held, const std::type_info& wanted) {
  // Reading an Any as a type it does not hold is a programming error; callers
  // that handle outside values use GetPtr, GetValue or TryGet.
  LOG(FATAL) << "Any holds " << Demangle(held) << ", requested as "
             << Demangle(wanted);
  abort();  // not reached
}

}  // namespace internal
}  // namespace stavro
