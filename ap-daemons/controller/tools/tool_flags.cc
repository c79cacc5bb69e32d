#include "ap-daemons/controller/tools/tool_flags.h"

#include <errno.h>
#include <gflags/gflags.h>
#include <stdlib.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

// The tool whose flags were parsed, for the name on its error lines, and
// whether --verbose asked for the whole error chain on standard error.
const ToolHelp* g_tool = nullptr;
bool g_verbose = false;

// The rule a refused value breaks, for the refusals whose text does not say
// it; the controller's wording stays as it logs and answers it.
struct RefusalRule {
  const char* reason;
  const char* rule;
};
constexpr RefusalRule kRefusalRules[] = {
    {"Security passphrase is invalid", "8 to 63 printable ASCII characters"},
    {"Guest network PSK is invalid", "8 to 63 printable ASCII characters"},
    {"SSID is an invalid length", "1 to 32 bytes"},
    {"SSID for 5GHz channel is an invalid length", "at most 32 bytes"},
    {"Guest network SSID is invalid", "1 to 32 bytes"},
    {"Environment changes are forbidden while registered",
     "only an unregistered device changes it; setwright --factory_reset "
     "makes this one unregistered"},
};

bool FindOwnFlag(const ToolHelp& help, const std::string& name,
                 gflags::CommandLineFlagInfo* info) {
  return gflags::GetCommandLineFlagInfo(name.c_str(), info) &&
         info->filename == help.flags_file;
}

void PrintHelp(const ToolHelp& help) {
  std::cout << help.name << ": " << help.summary << "\n\nUsage: " << help.name
            << " " << help.usage << "\n";
  if (help.notes) std::cout << "\n" << help.notes << "\n";
  std::cout << "\nFlags:\n"
            << "  -h, --help\n      Print this text and exit.\n"
            << "  --verbose\n      On a failure, also print the whole error "
               "chain.\n";
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  for (const gflags::CommandLineFlagInfo& flag : flags) {
    if (flag.filename != help.flags_file) continue;
    std::string default_text = flag.default_value;
    if (flag.type == "string") default_text = "\"" + default_text + "\"";
    std::cout << "  --" << flag.name
              << (flag.type == "bool" ? "" : "=<" + flag.type + ">") << "\n"
              << "      " << flag.description << " (default: " << default_text
              << ")\n";
  }
}

}  // namespace

void ParseToolFlags(int argc, char** argv, const ToolHelp& help) {
  g_tool = &help;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() < 2 || argument[0] != '-' || argument == "--") {
      ToolUsageError(help, "unexpected argument \"" + argument + "\"");
    }
    std::string name = argument.substr(argument[1] == '-' ? 2 : 1);
    std::string value;
    const size_t equals = name.find('=');
    const bool has_value = equals != std::string::npos;
    if (has_value) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (name == "help" || name == "h") {
      PrintHelp(help);
      exit(EXIT_SUCCESS);
    }
    if (name == "verbose" && !has_value) {
      g_verbose = true;
      continue;
    }
    gflags::CommandLineFlagInfo info;
    if (!FindOwnFlag(help, name, &info)) {
      if (!has_value && name.rfind("no", 0) == 0 &&
          FindOwnFlag(help, name.substr(2), &info) && info.type == "bool") {
        name = name.substr(2);
        value = "false";
      } else {
        ToolUsageError(help, "unknown flag --" + name);
      }
    } else if (!has_value) {
      if (info.type == "bool") {
        value = "true";
      } else if (++i < argc) {
        value = argv[i];
      } else {
        ToolUsageError(help, "--" + name + " needs a value");
      }
    }
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      ToolUsageError(help, "--" + name + " takes a value of type " + info.type +
                               ", not \"" + value + "\"");
    }
  }
}

void ToolUsageError(const ToolHelp& help, const std::string& message) {
  std::cerr << help.name << ": " << message << "\nUsage: " << help.name << " "
            << help.usage << "\n(" << help.name << " --help lists the flags)"
            << std::endl;
  exit(kToolExitUsage);
}

void ToolRefuse(const std::string& message, const std::string& detail) {
  const std::string full = detail.empty() ? message : message + ": " + detail;
  // The log keeps the whole chain; the terminal gets one line, as a Unix
  // tool's error is, unless --verbose asks for the chain too.
  logging::SetStderrMinLogLevel(logging::LOGGING_FATAL);
  LOG(ERROR) << full;
  const char* name = g_tool ? g_tool->name : program_invocation_short_name;
  std::cerr << name << ": " << message << "\n";
  if (g_verbose && !detail.empty()) std::cerr << "  " << detail << "\n";
  std::cerr.flush();
  exit(kToolExitRefused);
}

std::string RefusalReason(const stavro::Error* error) {
  if (!error) return "no reason given";
  return WithRefusalRule(error->GetFirstError()->GetMessage());
}

std::string WithRefusalRule(const std::string& reason) {
  for (const RefusalRule& known : kRefusalRules) {
    if (reason == known.reason) return reason + " (" + known.rule + ")";
  }
  return reason;
}

std::string DescribeCallFailure(const std::string& service,
                                const std::string& method,
                                const stavro::Error* error) {
  static const char* const kNoAnswer[] = {
      "org.freedesktop.DBus.Error.NoReply",
      "org.freedesktop.DBus.Error.Timeout",
      "org.freedesktop.DBus.Error.TimedOut",
  };
  static const char* const kNotRunning[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner",
  };
  auto has = [error](const char* const* begin, const char* const* end) {
    return std::any_of(begin, end, [error](const char* name) {
      return stavro::Error::FindError(error, stavro::errors::kDBusDomain,
                                      name) != nullptr;
    });
  };
  if (has(std::begin(kNoAnswer), std::end(kNoAnswer))) {
    return "Timed out: " + service + " did not answer " + method;
  }
  if (has(std::begin(kNotRunning), std::end(kNotRunning))) {
    return service + " is not running (" + method + " went unanswered)";
  }
  return error ? error->ToString() : std::string("no reason given");
}

}  // namespace ap
}  // namespace quorvane
