#include "platform/base/filesystem_root.h"

#include <stdlib.h>

namespace base {

namespace {

std::string Variable(const char* name) {
  const char* value = getenv(name);
  std::string root = value ? value : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

FilePath Under(const std::string& root, std::string_view path) {
  if (root.empty()) return FilePath(std::string(path));
  std::string joined = root;
  if (path.empty() || path.front() != '/') joined += '/';
  joined += path;
  return FilePath(joined);
}

}  // namespace

std::string FilesystemRoot() { return Variable(kFilesystemRootVariable); }

FilePath RootedPath(std::string_view path) {
  return Under(FilesystemRoot(), path);
}

FilePath RootedCommandPath(std::string_view path) {
  const std::string commands = Variable(kCommandRootVariable);
  return commands.empty() ? RootedPath(path) : Under(commands, path);
}

}  // namespace base
