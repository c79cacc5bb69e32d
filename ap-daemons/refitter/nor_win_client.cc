#include "ap-daemons/refitter/nor_win_client.h"

#include <fstream>
#include <vector>

#include "platform/base/filesystem_root.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kDebugBuildProperty[] = "debug_build";
constexpr char kDebugWord[] = "quor_debug";
constexpr char kNoDebugWord[] = "quor_nodebug";
// The kernel never passes a longer command line.
constexpr size_t kMaxCommandLineLength = 4095;

}  // namespace

NorWinClient::NorWinClient()
    : NorWinClient(base::RootedPath(kCommandLinePath).string()) {}

NorWinClient::NorWinClient(const std::string& command_line_path)
    : command_line_path_(command_line_path) {}

NorWinClient::~NorWinClient() = default;

bool NorWinClient::IsDebugBuild() const {
  return GetIntProperty(kDebugBuildProperty) != 0;
}

int NorWinClient::GetIntProperty(const std::string& name) const {
  if (name != kDebugBuildProperty) return 0;
  // An unreadable command line reads as an empty one.
  std::string line;
  std::ifstream file(command_line_path_);
  if (file) std::getline(file, line);
  if (line.size() > kMaxCommandLineLength) line.resize(kMaxCommandLineLength);
  for (const std::string& word : base::SplitString(
           line, " \r\n", base::KEEP_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    if (word == kDebugWord) return 1;
    if (word == kNoDebugWord) return 0;
  }
  return 0;
}

}  // namespace ap
}  // namespace quorvane
