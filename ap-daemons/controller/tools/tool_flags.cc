#include "ap-daemons/controller/tools/tool_flags.h"

#include <gflags/gflags.h>
#include <stdlib.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

bool FindOwnFlag(const ToolHelp& help, const std::string& name,
                 gflags::CommandLineFlagInfo* info) {
  return gflags::GetCommandLineFlagInfo(name.c_str(), info) &&
         info->filename == help.flags_file;
}

void PrintHelp(const ToolHelp& help) {
  std::cout << help.name << ": " << help.summary << "\n\nUsage: " << help.name
            << " " << help.usage << "\n";
  if (help.notes) std::cout << "\n" << help.notes << "\n";
  std::cout << "\nFlags:\n";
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
    if (name == "help") {
      PrintHelp(help);
      exit(EXIT_SUCCESS);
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

void ToolRefuse(const std::string& message) {
  LOG(ERROR) << message;
  exit(kToolExitRefused);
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
