// Command-line flags of the threaded daemons. A flag is given with one dash
// or two: -port 53, --port=53, -root, -root=false. Durations are a number
// and a unit, possibly several: 500ms, 2s, 1m30s, 1.5h (units ns, us, ms,
// s, m, h). Parsing stops at the first argument that is not a flag, or
// after "--".
//
//   FlagSet flags(argv[0]);
//   int64_t port = 53;
//   flags.Int("port", &port, "UDP port to listen on");
//   flags.ParseOrExit(argc, argv);

#ifndef AP_DAEMON_FLAGS_H_
#define AP_DAEMON_FLAGS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ap/vix/clock.h"
#include "ap/vix/error.h"

namespace quorvane {
namespace ap {
namespace daemon {

// "1h2m3.5s", "500ms", "0s".
std::string FormatDuration(vix::Duration duration);
// The duration of |text|, or nothing when it is not one.
std::optional<vix::Duration> ParseDuration(const std::string& text);

class FlagSet {
 public:
  // |program| names the program in the usage text.
  explicit FlagSet(std::string program);

  // Each flag writes into |target|, whose value on registration is the
  // default shown in the usage text.
  void Bool(const std::string& name, bool* target, const std::string& help);
  void Int(const std::string& name, int64_t* target, const std::string& help);
  void Uint(const std::string& name, uint64_t* target, const std::string& help);
  void String(const std::string& name, std::string* target,
              const std::string& help);
  void Duration(const std::string& name, vix::Duration* target,
                const std::string& help);

  // Parses argv[1..]. Errors: "flag provided but not defined: -x", "flag
  // needs an argument: -x", "invalid value \"v\" for flag -x: parse error",
  // "bad flag syntax: ---x"; "-h" and "-help" (when not defined) give
  // "help requested".
  vix::Error Parse(int argc, const char* const* argv);
  // Parse; on an error prints it and the usage to standard error and exits
  // with status 2 (0 when help was asked for).
  void ParseOrExit(int argc, const char* const* argv);

  // Arguments after the flags.
  const std::vector<std::string>& args() const { return args_; }
  std::string Usage() const;

 private:
  enum class Type { kBool, kInt, kUint, kString, kDuration };
  struct Flag {
    Type type;
    void* target;
    std::string help;
    std::string default_text;
  };
  void Add(const std::string& name, Type type, void* target,
           const std::string& help);
  vix::Error Set(const std::string& name, Flag& flag, const std::string& value);
  static std::string ValueText(const Flag& flag);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace daemon
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMON_FLAGS_H_
