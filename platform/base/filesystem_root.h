// The programs' fixed absolute paths go through RootedPath, so that tests and
// the emulated node can move the whole file system under a directory by
// setting AP_FILESYSTEM_ROOT; when it is unset, paths are used as written.

#ifndef PLATFORM_BASE_FILESYSTEM_ROOT_H_
#define PLATFORM_BASE_FILESYSTEM_ROOT_H_

#include <string>
#include <string_view>

#include "platform/base/file_util.h"

namespace base {

constexpr char kFilesystemRootVariable[] = "AP_FILESYSTEM_ROOT";
// Where the system's programs (/bin/ip, /usr/sbin/iw, ...) are found, when
// they are kept apart from the rest of the filesystem root.
constexpr char kCommandRootVariable[] = "AP_COMMAND_ROOT";

// The value of AP_FILESYSTEM_ROOT without trailing slashes; empty if unset.
std::string FilesystemRoot();

// `path` (absolute) under the filesystem root: RootedPath("/var/lib/ap")
// is "/tmp/node1/var/lib/ap" with AP_FILESYSTEM_ROOT=/tmp/node1.
FilePath RootedPath(std::string_view path);

// A program's absolute path under AP_COMMAND_ROOT when that is set, else
// as RootedPath.
FilePath RootedCommandPath(std::string_view path);

}  // namespace base

#endif  // PLATFORM_BASE_FILESYSTEM_ROOT_H_
