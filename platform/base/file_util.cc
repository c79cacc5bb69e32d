#include "platform/base/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <system_error>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"

namespace base {

namespace fs = std::filesystem;

namespace {

std::string RandomSuffix() {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t seed = std::random_device()();
  uint32_t value = seed ^ (counter.fetch_add(1) * 2654435761u) ^
                   static_cast<uint32_t>(getpid());
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out += kChars[value % 62];
    value = value / 62 + counter.load() * 31;
  }
  return out;
}

bool ReadAll(int fd, std::string* contents, size_t max_size) {
  char buf[16384];
  for (;;) {
    ssize_t n = HANDLE_EINTR(read(fd, buf, sizeof(buf)));
    if (n < 0) return false;
    if (n == 0) return true;
    size_t room = max_size - std::min(max_size, contents->size());
    if (static_cast<size_t>(n) > room) {
      contents->append(buf, room);
      errno = EFBIG;
      return false;
    }
    contents->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents,
                                 size_t max_size) {
  std::string scratch;
  std::string* out = contents ? contents : &scratch;
  out->clear();
  ScopedFD fd(HANDLE_EINTR(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!fd.is_valid()) return false;
  return ReadAll(fd.get(), out, max_size);
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents, SIZE_MAX);
}

bool ReadFromFileDescriptor(int fd, std::string* contents) {
  return ReadFromFileDescriptorWithMaxSize(fd, contents, SIZE_MAX);
}

bool ReadFromFileDescriptorWithMaxSize(int fd, std::string* contents,
                                       size_t max_size) {
  contents->clear();
  return ReadAll(fd, contents, max_size);
}

bool SyncDirectory(const FilePath& directory) {
  ScopedFD fd(HANDLE_EINTR(
      open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  return fd.is_valid() && fsync(fd.get()) == 0;
}

bool WriteFileDescriptor(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = HANDLE_EINTR(write(fd, data.data() + done, data.size() - done));
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFile(const FilePath& path, std::string_view data, mode_t mode) {
  ScopedFD fd(HANDLE_EINTR(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)));
  if (!fd.is_valid()) return false;
  bool ok = WriteFileDescriptor(fd.get(), data);
  return close(fd.release()) == 0 && ok;
}

bool AppendToFile(const FilePath& path, std::string_view data) {
  ScopedFD fd(
      HANDLE_EINTR(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)));
  if (!fd.is_valid()) return false;
  bool ok = WriteFileDescriptor(fd.get(), data);
  return close(fd.release()) == 0 && ok;
}

namespace {

constexpr char kAtomicWriteInfix[] = ".tmp-";

// The temporary file beside `path` that an atomic write renames into place.
std::string AtomicWriteTempPrefix(const FilePath& path) {
  return "." + path.filename().string() + kAtomicWriteInfix;
}

// Writes `data` to a new temporary file beside `path` (synced with `flush`).
bool WriteTempFileBeside(const FilePath& path, std::string_view data,
                         mode_t mode, bool flush, FilePath* temp_out) {
  FilePath dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string base_name = path.filename().string();
  if (base_name.empty()) return false;

  // Our own unique name rather than mkstemp, so that `mode` applies from
  // creation on and a secret is never readable by others.
  FilePath temp;
  ScopedFD fd;
  for (int attempt = 0; attempt < 100 && !fd.is_valid(); ++attempt) {
    temp = dir / (AtomicWriteTempPrefix(path) + RandomSuffix());
    fd.reset(HANDLE_EINTR(
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)));
    if (!fd.is_valid() && errno != EEXIST) break;
  }
  if (!fd.is_valid()) {
    PLOG(ERROR) << "Cannot create a temporary file beside " << path;
    return false;
  }
  if (!WriteFileDescriptor(fd.get(), data) || (flush && fsync(fd.get()) != 0) ||
      close(fd.release()) != 0) {
    PLOG(ERROR) << "Cannot write " << temp;
    unlink(temp.c_str());
    return false;
  }
  *temp_out = std::move(temp);
  return true;
}

bool ReplaceFileAtomically(const FilePath& path, std::string_view data,
                           mode_t mode, bool flush) {
  FilePath temp;
  if (!WriteTempFileBeside(path, data, mode, flush, &temp)) return false;
  FilePath dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (rename(temp.c_str(), path.c_str()) != 0) {
    PLOG(ERROR) << "Cannot rename " << temp << " to " << path;
    unlink(temp.c_str());
    return false;
  }
  if (!flush) return true;
  // Makes the rename itself durable.
  if (!SyncDirectory(dir)) PLOG(WARNING) << "Cannot sync directory " << dir;
  return true;
}

}  // namespace

bool WriteFileAtomically(const FilePath& path, std::string_view data,
                         mode_t mode) {
  return ReplaceFileAtomically(path, data, mode, /*flush=*/true);
}

bool WriteFileAtomicallyUnflushed(const FilePath& path, std::string_view data,
                                  mode_t mode) {
  return ReplaceFileAtomically(path, data, mode, /*flush=*/false);
}

bool WriteFileBeside(const FilePath& path, std::string_view data, mode_t mode,
                     FilePath* temp) {
  return WriteTempFileBeside(path, data, mode, /*flush=*/true, temp);
}

bool DeleteAtomicWriteLeftovers(const FilePath& path) {
  FilePath dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = AtomicWriteTempPrefix(path);
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOENT;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
      PLOG(WARNING) << "Cannot delete " << dir / e->d_name;
      ok = false;
    }
  }
  closedir(d);
  return ok;
}

bool PathExists(const FilePath& path) {
  return access(path.c_str(), F_OK) == 0;
}

bool DirectoryExists(const FilePath& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const FilePath& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool GetFileSize(const FilePath& path, int64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

bool CreateDirectory(const FilePath& path, mode_t mode) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  FilePath parent = path.parent_path();
  if (!parent.empty() && parent != path && !CreateDirectory(parent, mode))
    return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  // Someone else may have made it meanwhile.
  return errno == EEXIST && DirectoryExists(path);
}

bool DeleteFile(const FilePath& path) {
  // Most paths deleted are files or links: one call, and a second for an
  // (empty) directory, which Linux refuses to unlink with EISDIR.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return errno == EISDIR && rmdir(path.c_str()) == 0;
}

namespace {

// |budget|, when given: the entries the walk may still remove; once none
// is left the walk stops and leaves the rest.
bool DeleteEntryAt(int directory_fd, const char* name, int depth,
                   size_t* budget) {
  if (budget) {
    if (*budget == 0) {
      errno = EOVERFLOW;
      return false;
    }
    --*budget;
  }
  if (unlinkat(directory_fd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  if (depth >= kMaxDeleteDepth) {
    errno = ELOOP;
    return false;
  }
  const int fd = HANDLE_EINTR(openat(
      directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) return errno == ENOENT;
  DIR* directory = fdopendir(fd);
  if (!directory) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    if (!DeleteEntryAt(dirfd(directory), entry->d_name, depth + 1, budget)) {
      ok = false;
      // Out of budget: the rest stays as it is.
      if (budget && *budget == 0) break;
    }
  }
  closedir(directory);
  if (unlinkat(directory_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    ok = false;
  }
  return ok;
}

}  // namespace

bool DeletePathRecursivelyAt(int directory_fd, const std::string& name) {
  return DeleteEntryAt(directory_fd, name.c_str(), 0, nullptr);
}

bool DeletePathRecursivelyAt(int directory_fd, const std::string& name,
                             size_t max_entries) {
  return DeleteEntryAt(directory_fd, name.c_str(), 0, &max_entries);
}

bool DeletePathRecursively(const FilePath& path) {
  FilePath entry = path;
  if (entry.filename().empty()) entry = entry.parent_path();
  FilePath parent = entry.parent_path();
  if (parent.empty()) parent = ".";
  const std::string name = entry.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  ScopedFD parent_fd(
      HANDLE_EINTR(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!parent_fd.is_valid()) return errno == ENOENT;
  return DeletePathRecursivelyAt(parent_fd.get(), name);
}

bool ReplaceFile(const FilePath& from, const FilePath& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFile(const FilePath& from, const FilePath& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

bool CreateTemporaryDirInDir(const FilePath& dir, const std::string& prefix,
                             FilePath* new_dir) {
  std::string templ = (dir / (prefix + "XXXXXX")).string();
  if (!mkdtemp(templ.data())) return false;
  *new_dir = templ;
  return true;
}

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* new_file) {
  std::string templ = (dir / ".tmp-XXXXXX").string();
  int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  *new_file = templ;
  return true;
}

FilePath GetTempDir() {
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? FilePath(tmp) : FilePath("/tmp");
}

bool CreateSymbolicLink(const FilePath& target, const FilePath& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

bool ReadSymbolicLink(const FilePath& link, FilePath* target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = buf;
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

bool SetPosixFilePermissions(const FilePath& path, mode_t mode) {
  return chmod(path.c_str(), mode) == 0;
}

bool GetPosixFilePermissions(const FilePath& path, mode_t* mode) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *mode = st.st_mode & 07777;
  return true;
}

bool ListDirectory(const FilePath& dir, std::vector<FilePath>* entries,
                   int types) {
  entries->clear();
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FilePath full = dir / name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    int type = S_ISLNK(st.st_mode)   ? kSymlinks
               : S_ISDIR(st.st_mode) ? kDirectories
                                     : kFiles;
    if (types & type) entries->push_back(std::move(full));
  }
  closedir(d);
  std::sort(entries->begin(), entries->end());
  return true;
}

ScopedTempDir::~ScopedTempDir() {
  if (IsValid() && !Delete())
    LOG(WARNING) << "Could not delete temporary directory " << path_;
}

bool ScopedTempDir::CreateUniqueTempDir() {
  return CreateUniqueTempDirUnderPath(GetTempDir());
}

bool ScopedTempDir::CreateUniqueTempDirUnderPath(const FilePath& base_dir) {
  if (IsValid()) return false;
  return CreateTemporaryDirInDir(base_dir, "ap-test-", &path_);
}

bool ScopedTempDir::Set(const FilePath& path) {
  if (IsValid() || !CreateDirectory(path)) return false;
  path_ = path;
  return true;
}

bool ScopedTempDir::Delete() {
  if (!IsValid()) return false;
  bool ok = DeletePathRecursively(path_);
  if (ok) path_.clear();
  return ok;
}

FilePath ScopedTempDir::Take() {
  FilePath path = path_;
  path_.clear();
  return path;
}

}  // namespace base
