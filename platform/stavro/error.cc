#include "platform/stavro/error.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <utility>

namespace stavro {

namespace errors {
const char kDBusDomain[] = "dbus";
const char kSystemDomain[] = "system";
}  // namespace errors

Error::Error(const std::string& domain, const std::string& code,
             const std::string& message, ErrorPtr inner_error)
    : domain_(domain),
      code_(code),
      message_(message),
      inner_error_(std::move(inner_error)) {}

Error::~Error() {
  // Unwind long chains iteratively rather than by recursion.
  ErrorPtr inner = std::move(inner_error_);
  while (inner) inner = std::move(inner->inner_error_);
}

ErrorPtr Error::Create(const std::string& domain, const std::string& code,
                       const std::string& message) {
  return Create(domain, code, message, nullptr);
}

ErrorPtr Error::Create(const std::string& domain, const std::string& code,
                       const std::string& message, ErrorPtr inner_error) {
  return ErrorPtr(new Error(domain, code, message, std::move(inner_error)));
}

void Error::AddTo(ErrorPtr* error, const std::string& domain,
                  const std::string& code, const std::string& message) {
  if (!error) return;
  *error = Create(domain, code, message, std::move(*error));
}

void Error::AddToPrintf(ErrorPtr* error, const std::string& domain,
                        const std::string& code, const char* format, ...) {
  if (!error) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int size = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (size > 0) {
    message.resize(static_cast<size_t>(size) + 1);
    vsnprintf(&message[0], message.size(), format, args);
    message.resize(static_cast<size_t>(size));
  }
  va_end(args);
  AddTo(error, domain, code, message);
}

void Error::AddSystemError(ErrorPtr* error, int errno_value,
                           const std::string& message) {
  const char* name = strerrorname_np(errno_value);
  std::string code = name ? name : std::to_string(errno_value);
  AddTo(error, errors::kSystemDomain, code,
        message + ": " + strerror(errno_value));
}

bool Error::HasDomain(const std::string& domain) const {
  return FindErrorOfDomain(this, domain) != nullptr;
}

bool Error::HasError(const std::string& domain, const std::string& code) const {
  return FindError(this, domain, code) != nullptr;
}

const Error* Error::GetFirstError() const {
  const Error* error = this;
  while (error->inner_error_) error = error->inner_error_.get();
  return error;
}

ErrorPtr Error::Clone() const {
  ErrorPtr inner = inner_error_ ? inner_error_->Clone() : nullptr;
  return Create(domain_, code_, message_, std::move(inner));
}

const Error* Error::FindErrorOfDomain(const Error* error,
                                      const std::string& domain) {
  for (; error; error = error->GetInnerError()) {
    if (error->GetDomain() == domain) return error;
  }
  return nullptr;
}

const Error* Error::FindError(const Error* error, const std::string& domain,
                              const std::string& code) {
  for (; error; error = error->GetInnerError()) {
    if (error->GetDomain() == domain && error->GetCode() == code) return error;
  }
  return nullptr;
}

std::string Error::ToString() const {
  std::string text;
  for (const Error* error = this; error; error = error->GetInnerError()) {
    if (!text.empty()) text += " <- ";
    text += error->domain_ + "/" + error->code_ + ": " + error->message_;
  }
  return text;
}

bool operator==(const Error& a, const Error& b) {
  const Error* x = &a;
  const Error* y = &b;
  for (; x && y; x = x->GetInnerError(), y = y->GetInnerError()) {
    if (x->GetDomain() != y->GetDomain() || x->GetCode() != y->GetCode() ||
        x->GetMessage() != y->GetMessage()) {
      return false;
    }
  }
  return x == nullptr && y == nullptr;
}

}  // namespace stavro
