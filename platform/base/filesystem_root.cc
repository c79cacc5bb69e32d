#include "platform/base/filesystem_root.h"

#include <stdlib.h>

namespace base {

std::string FilesystemRoot() {
  const char* value = getenv(kFilesystemRootVariable);
  std::string root = value ? value : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

FilePath RootedPath(std::string_view path) {
  std::string root = FilesystemRoot();
  if (root.empty()) return FilePath(std::string(path));
  std::string joined = root;
  if (path.empty() || path.front() != '/') joined += '/';
  joined += path;
  return FilePath(joined);
}

}  // namespace base
