#include "testing/temp_dir.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/base/process.h"

namespace aptest {

namespace {

constexpr char kRootVariable[] = "AP_FILESYSTEM_ROOT";

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::string ShortTempBase() {
  // Room for a test's root and the longest socket path of the programs.
  constexpr size_t kLongestBase = 16;
  const char* tmp = getenv("TMPDIR");
  if (tmp && tmp[0] == '/' && strlen(tmp) <= kLongestBase) {
    std::string base = tmp;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
  }
  return "/tmp";
}

std::string MakeShortTempDir(const std::string& prefix) {
  const std::string mark = prefix.rfind("ap", 0) == 0 ? "" : "ap";
  std::string templ = ShortTempBase() + "/" + mark + prefix + "XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return std::string();
  return std::string(buffer.data());
}

void RemoveRecursively(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = opendir(path.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        RemoveRecursively(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

ScopedTempDir::ScopedTempDir(const std::string& prefix)
    : path_(MakeShortTempDir(prefix)) {}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) RemoveRecursively(path_);
}

TempFilesystemRoot::TempFilesystemRoot() : directory_("aproot") {
  const char* previous = getenv(kRootVariable);
  had_previous_ = previous != nullptr;
  previous_ = previous ? previous : "";
  setenv(kRootVariable, directory_.path().c_str(), 1);
}

TempFilesystemRoot::~TempFilesystemRoot() {
  if (had_previous_) {
    setenv(kRootVariable, previous_.c_str(), 1);
  } else {
    unsetenv(kRootVariable);
  }
}

std::string TempFilesystemRoot::Resolve(
    const std::string& absolute_path) const {
  if (absolute_path.empty() || absolute_path[0] != '/') {
    return path() + "/" + absolute_path;
  }
  return path() + absolute_path;
}

bool TempFilesystemRoot::CreateDirectory(
    const std::string& absolute_path) const {
  return MakeDirectories(Resolve(absolute_path));
}

bool TempFilesystemRoot::WriteFile(const std::string& absolute_path,
                                   const std::string& contents) const {
  std::string full = Resolve(absolute_path);
  size_t slash = full.rfind('/');
  if (slash != std::string::npos && slash > 0 &&
      !MakeDirectories(full.substr(0, slash))) {
    return false;
  }
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

bool TempFilesystemRoot::PrepareDeviceImage(
    const std::string& defaults_pbf) const {
  return base::RunProcess(
             {std::string(AP_SOURCE_DIR) + "/testing/prepare-device-image",
              path(), defaults_pbf})
      .Succeeded();
}

}  // namespace aptest
