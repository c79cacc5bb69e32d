// Chained error objects: a domain, a code and a message, optionally wrapping
// the error that caused them.

#ifndef PLATFORM_STAVRO_ERROR_H_
#define PLATFORM_STAVRO_ERROR_H_

#include <memory>
#include <string>

namespace stavro {

class Error;
using ErrorPtr = std::unique_ptr<Error>;

namespace errors {
// Domain of errors that arrived as plain D-Bus errors; the code is the D-Bus
// error name.
extern const char kDBusDomain[];
// Domain of errors reported by the operating system; the code is the errno
// name ("ENOENT").
extern const char kSystemDomain[];
}  // namespace errors

class Error {
 public:
  ~Error();

  // Makes a new error with no inner error.
  static ErrorPtr Create(const std::string& domain, const std::string& code,
                         const std::string& message);
  // Makes a new error that wraps |inner_error|.
  static ErrorPtr Create(const std::string& domain, const std::string& code,
                         const std::string& message, ErrorPtr inner_error);

  // Adds a new error to the chain in |error|: the new error becomes the
  // outermost one and wraps what |error| held. Does nothing when |error| is
  // null, so callers that pass no error sink get the same results.
  static void AddTo(ErrorPtr* error, const std::string& domain,
                    const std::string& code, const std::string& message);
  static void AddToPrintf(ErrorPtr* error, const std::string& domain,
                          const std::string& code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Adds an error of the system domain for |errno_value|, with |message|
  // followed by ": " and the system's text.
  static void AddSystemError(ErrorPtr* error, int errno_value,
                             const std::string& message);

  const std::string& GetDomain() const { return domain_; }
  const std::string& GetCode() const { return code_; }
  const std::string& GetMessage() const { return message_; }

  // True when this error or any inner error has the domain (and code).
  bool HasDomain(const std::string& domain) const;
  bool HasError(const std::string& domain, const std::string& code) const;

  const Error* GetInnerError() const { return inner_error_.get(); }
  // The innermost error of the chain (this one when there is no inner).
  const Error* GetFirstError() const;

  ErrorPtr Clone() const;

  // The first error in the chain from |error| inwards with the domain (and
  // code), or null. |error| may be null.
  static const Error* FindErrorOfDomain(const Error* error,
                                        const std::string& domain);
  static const Error* FindError(const Error* error, const std::string& domain,
                                const std::string& code);

  // "domain/code: message", with the inner errors after " <- ".
  std::string ToString() const;

 private:
  Error(const std::string& domain, const std::string& code,
        const std::string& message, ErrorPtr inner_error);

  std::string domain_;
  std::string code_;
  std::string message_;
  ErrorPtr inner_error_;
};

// Equality of whole chains: domain, code and message of every link.
bool operator==(const Error& a, const Error& b);
inline bool operator!=(const Error& a, const Error& b) { return !(a == b); }

}  // namespace stavro

#endif  // PLATFORM_STAVRO_ERROR_H_
