#include "ap/common/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/eintr_wrapper.h"

namespace quorvane {
namespace ap {

namespace {

bool OwnedByUs(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == geteuid();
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
  return fd && ReadFileDescriptorSafely(fd.get(), max_size, contents);
}

bool ReadFileDescriptorSafely(int fd, size_t max_size, std::string* contents) {
  contents->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = HANDLE_EINTR(read(fd, buffer, sizeof(buffer)));
    if (n < 0) return false;
    if (n == 0) return true;
    if (contents->size() + n > max_size) {
      errno = EFBIG;
      return false;
    }
    contents->append(buffer, n);
  }
}

}  // namespace ap
}  // namespace quorvane
