#include "platform/stavro/flag_helper.h"

#include <gflags/gflags.h>

#include <vector>

namespace stavro {

void FlagHelper::Init(int argc, const char* const* argv,
                      const std::string& help_usage) {
  // gflags keeps the usage text for the life of the process and accepts it
  // only once.
  static bool usage_set = false;
  if (!usage_set) {
    gflags::SetUsageMessage(help_usage);
    usage_set = true;
  }
  // gflags rearranges argv; work on a copy so the caller's stays intact.
  std::vector<char*> args;
  args.reserve(static_cast<size_t>(argc) + 1);
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  int count = argc;
  char** data = args.data();
  gflags::ParseCommandLineFlags(&count, &data, true);
}

}  // namespace stavro
