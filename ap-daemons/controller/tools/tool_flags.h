// What the shell tools share: the command line (flags only, a usage error
// exits with status 2), the help text, refusals (status 1, the reason on
// standard error) and the wording of a D-Bus call that failed.

#ifndef AP_DAEMONS_CONTROLLER_TOOLS_TOOL_FLAGS_H_
#define AP_DAEMONS_CONTROLLER_TOOLS_TOOL_FLAGS_H_

#include <string>

#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

constexpr int kToolExitRefused = 1;
constexpr int kToolExitUsage = 2;

struct ToolHelp {
  const char* name;     // "setwright"
  const char* summary;  // what the tool does, one line
  const char* usage;    // the synopsis after the name
  const char* notes;    // more text after the usage line; may be null
  // The file whose gflags definitions are the tool's flags (__FILE__ there).
  const char* flags_file;
};

// Parses the tool's flags: --name=value, --name value, one or two dashes,
// --name and --noname for booleans. -h and --help print the help and exit
// 0; --verbose keeps the whole error chain of a refusal on standard error.
// An unknown flag, a value of the wrong type or an argument that is no flag
// is a usage error.
void ParseToolFlags(int argc, char** argv, const ToolHelp& help);

// "<name>: <message>" and the usage line on standard error; exits 2.
[[noreturn]] void ToolUsageError(const ToolHelp& help,
                                 const std::string& message);

// "<name>: <message>" as one line on standard error; exits 1. The log gets
// |message| with |detail| (the whole error chain, say) after it; --verbose
// prints |detail| on standard error too.
[[noreturn]] void ToolRefuse(const std::string& message,
                             const std::string& detail = std::string());

// Why the controller refused: the innermost error's text, with the rule the
// value breaks where the text does not say it.
std::string RefusalReason(const stavro::Error* error);
// |reason|, with the rule the value breaks where the text does not say it.
std::string WithRefusalRule(const std::string& reason);

// Why a call of |method| on |service| failed: a call that got no answer in
// time, or went to a service that is not running, names that service.
std::string DescribeCallFailure(const std::string& service,
                                const std::string& method,
                                const stavro::Error* error);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_TOOLS_TOOL_FLAGS_H_
