// Command-line flags over gflags. Programs define their flags with gflags'
// DEFINE_string / DEFINE_bool / ... and read FLAGS_name; a boolean flag is
// also accepted as --noname. Flags take one or two dashes.

#ifndef PLATFORM_STAVRO_FLAG_HELPER_H_
#define PLATFORM_STAVRO_FLAG_HELPER_H_

#include <string>

namespace stavro {

class FlagHelper {
 public:
  // Parses the command line, removing the flags it consumed from argc/argv.
  // Unknown flags or bad values print an error and exit with status 1;
  // --help prints |help_usage| and the flags, then exits with status 0.
  static void Init(int argc, const char* const* argv,
                   const std::string& help_usage);
};

}  // namespace stavro

#endif  // PLATFORM_STAVRO_FLAG_HELPER_H_
