#include "ap/common/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

bool OwnedByUs(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == geteuid();
}

// Whether only root or this user can rename or replace what |path| holds
// (or, when it is writable by others, it is sticky, as /tmp is).
bool IsSafeParent(const base::FilePath& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && OwnedByUs(info) &&
         ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
          (info.st_mode & S_ISVTX) != 0);
}

enum class OwnDirectory { kMissing, kKept, kUntrusted, kFailed };

// Looks at |directory| through a descriptor of the directory itself (a link
// is not followed), and tightens one of ours that nobody else could write.
OwnDirectory CheckOwnDirectory(const base::FilePath& directory) {
  base::ScopedFD fd(HANDLE_EINTR(open(
      directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!fd) {
    if (errno == ENOENT) return OwnDirectory::kMissing;
    // A link, or something that is not a directory.
    if (errno == ELOOP || errno == ENOTDIR) return OwnDirectory::kUntrusted;
    PLOG(ERROR) << "Unable to look at " << directory;
    return OwnDirectory::kFailed;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    PLOG(ERROR) << "Unable to look at " << directory;
    return OwnDirectory::kFailed;
  }
  if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return OwnDirectory::kUntrusted;
  }
  if ((info.st_mode & 07777) != 0700) {
    LOG(INFO) << "Making " << directory << " private to this daemon";
    if (fchmod(fd.get(), 0700) != 0) {
      PLOG(ERROR) << "Unable to change the mode of " << directory;
      return OwnDirectory::kFailed;
    }
  }
  return OwnDirectory::kKept;
}

base::ScopedFD Open(const base::FilePath& path, bool assume_shared) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return base::ScopedFD();
  }
  std::string directory = path.parent_path().string();
  if (directory.empty()) directory = ".";
  // The directory as opened is the one checked and the one the name is
  // looked up in: swapping it afterwards changes nothing.
  base::ScopedFD directory_fd(HANDLE_EINTR(
      open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!directory_fd) return base::ScopedFD();
  struct stat st;
  if (fstat(directory_fd.get(), &st) != 0) return base::ScopedFD();
  const bool shared =
      assume_shared || (st.st_mode & S_IWOTH) != 0 || !OwnedByUs(st);
  base::ScopedFD fd(HANDLE_EINTR(
      openat(directory_fd.get(), name.c_str(),
             O_RDONLY | O_NONBLOCK | O_CLOEXEC | (shared ? O_NOFOLLOW : 0))));
  if (!fd) return base::ScopedFD();
  if (fstat(fd.get(), &st) != 0) return base::ScopedFD();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return base::ScopedFD();
  }
  if (shared && !OwnedByUs(st)) {
    errno = EPERM;
    return base::ScopedFD();
  }
  return fd;
}

}  // namespace

base::ScopedFD OpenFileSafely(const base::FilePath& path) {
  return Open(path, false);
}

base::ScopedFD OpenFileInSharedDirectory(const base::FilePath& path) {
  return Open(path, true);
}

bool ReadFileSafely(const base::FilePath& path, size_t max_size,
                    std::string* contents) {
  base::ScopedFD fd = OpenFileSafely(path);
  return fd &&
         base::ReadFromFileDescriptorWithMaxSize(fd.get(), contents, max_size);
}

bool ReadFileInSharedDirectory(const base::FilePath& path, size_t max_size,
                               std::string* contents) {
  base::ScopedFD fd = OpenFileInSharedDirectory(path);
  return fd &&
         base::ReadFromFileDescriptorWithMaxSize(fd.get(), contents, max_size);
}

bool PrepareOwnDirectory(const base::FilePath& directory) {
  const base::FilePath parent = directory.parent_path();
  if (!base::DirectoryExists(parent)) base::CreateDirectory(parent);
  if (!IsSafeParent(parent)) {
    LOG_LIMITED(ERROR) << "Not keeping files under " << parent
                       << ": others can change what it holds";
    return false;
  }
  switch (CheckOwnDirectory(directory)) {
    case OwnDirectory::kKept:
      return true;
    case OwnDirectory::kFailed:
      return false;
    case OwnDirectory::kUntrusted:
      LOG(WARNING) << "Making " << directory
                   << " again: it is not this daemon's own";
      if (!base::DeletePathRecursively(directory)) {
        LOG(ERROR) << "Unable to remove " << directory;
        return false;
      }
      break;
    case OwnDirectory::kMissing:
      break;
  }
  // Fails when someone else made it in the meantime.
  if (mkdir(directory.c_str(), 0700) != 0 ||
      chmod(directory.c_str(), 0700) != 0) {
    PLOG(ERROR) << "Unable to make " << directory;
    return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
