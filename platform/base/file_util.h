// Whole-file reads and writes, atomic replacement, temporary directories,
// symbolic links and directory listings. Paths are std::filesystem::path
// (aliased FilePath). Functions report failure through their return value
// and never throw.

#ifndef PLATFORM_BASE_FILE_UTIL_H_
#define PLATFORM_BASE_FILE_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using FilePath = std::filesystem::path;

// Reads the whole file. `contents` (may be null) is cleared first.
bool ReadFileToString(const FilePath& path, std::string* contents);
// Fails (leaving what fit in `contents`) when the file is larger than
// `max_size`.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents,
                                 size_t max_size);

// Creates or truncates `path` and writes `data`. Not atomic: use
// WriteFileAtomically for files that hold state.
bool WriteFile(const FilePath& path, std::string_view data, mode_t mode = 0644);
bool AppendToFile(const FilePath& path, std::string_view data);

// Replaces `path` so that a reader, or the file after a crash or power cut,
// sees either the old or the new contents in full: writes a temporary file in
// the same directory, syncs it, renames it over `path` and syncs the
// directory. The new file gets `mode` (subject to the umask); use 0600 for
// secrets.
bool WriteFileAtomically(const FilePath& path, std::string_view data,
                         mode_t mode = 0644);
// The same replacement without flushing anything: readers see the old or
// the new contents in full, but after a power cut the file may be old,
// empty or missing. For files rebuilt from durable state at every start.
bool WriteFileAtomicallyUnflushed(const FilePath& path, std::string_view data,
                                  mode_t mode = 0644);
// The first half of WriteFileAtomically, for a caller that must do
// something between the write and the replacement: writes `data` to a new
// temporary file beside `path` and syncs it, so that a full disk fails here.
// ReplaceFile(*temp, path) then puts it in place; DeleteFile(*temp) abandons
// it, and DeleteAtomicWriteLeftovers(path) removes what a crash left.
bool WriteFileBeside(const FilePath& path, std::string_view data, mode_t mode,
                     FilePath* temp);
// Deletes the temporary files that an atomic write of `path` cut short by a
// crash left beside it. True when none is left (or the directory is gone).
bool DeleteAtomicWriteLeftovers(const FilePath& path);

// Writes all of `data` to `fd`, retrying short writes.
bool WriteFileDescriptor(int fd, std::string_view data);
// Reads `fd` to its end.
bool ReadFromFileDescriptor(int fd, std::string* contents);
// The same, failing with errno EFBIG (and what fit in `contents`) once `fd`
// holds more than `max_size` bytes. `contents` is cleared first.
bool ReadFromFileDescriptorWithMaxSize(int fd, std::string* contents,
                                       size_t max_size);

// Makes the entries made, renamed or removed in `directory` durable.
bool SyncDirectory(const FilePath& directory);

bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
bool IsLink(const FilePath& path);
// Size in bytes of a regular file.
bool GetFileSize(const FilePath& path, int64_t* size);

// Creates the directory and any missing parents; true if it exists already.
bool CreateDirectory(const FilePath& path, mode_t mode = 0755);

// Removes a file, a symbolic link or an empty directory; true if `path` did
// not exist.
bool DeleteFile(const FilePath& path);
// Removes `path` and everything below it; true if it did not exist. The
// walk goes by descriptors and follows no link: swapping a directory in the
// tree for a link while it runs does not take it elsewhere. A tree deeper
// than kMaxDeleteDepth is left from there on (and false returned).
bool DeletePathRecursively(const FilePath& path);
// The same for the entry `name` of the directory open as `directory_fd`.
bool DeletePathRecursivelyAt(int directory_fd, const std::string& name);
// The same, removing at most `max_entries` entries (files, links and
// directories alike): false, with the rest left in place, for a larger
// tree. For trees others may have filled, whose size they choose.
bool DeletePathRecursivelyAt(int directory_fd, const std::string& name,
                             size_t max_entries);
constexpr int kMaxDeleteDepth = 128;

// rename(2): atomic within one file system.
bool ReplaceFile(const FilePath& from, const FilePath& to);
bool CopyFile(const FilePath& from, const FilePath& to);

// Makes a directory `dir`/`prefix`XXXXXX with a unique suffix, mode 0700.
bool CreateTemporaryDirInDir(const FilePath& dir, const std::string& prefix,
                             FilePath* new_dir);
// Makes an empty file with a unique name in `dir`, mode 0600.
bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* new_file);
// The directory for temporary files: $TMPDIR or /tmp.
FilePath GetTempDir();

bool CreateSymbolicLink(const FilePath& target, const FilePath& link);
bool ReadSymbolicLink(const FilePath& link, FilePath* target);

bool SetPosixFilePermissions(const FilePath& path, mode_t mode);
bool GetPosixFilePermissions(const FilePath& path, mode_t* mode);

// The entries of a directory (full paths), sorted by name, without "." and
// "..".
enum FileTypes { kFiles = 1, kDirectories = 2, kSymlinks = 4, kAllTypes = 7 };
bool ListDirectory(const FilePath& dir, std::vector<FilePath>* entries,
                   int types = kAllTypes);

// A directory deleted with its contents when this object goes away.
class ScopedTempDir {
 public:
  ScopedTempDir() = default;
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Under GetTempDir().
  bool CreateUniqueTempDir();
  bool CreateUniqueTempDirUnderPath(const FilePath& base_dir);
  // Adopts an existing (or creates a) directory.
  bool Set(const FilePath& path);
  bool Delete();
  // Gives up ownership: the directory stays.
  FilePath Take();

  const FilePath& GetPath() const { return path_; }
  bool IsValid() const { return !path_.empty(); }

 private:
  FilePath path_;
};

}  // namespace base

#endif  // PLATFORM_BASE_FILE_UTIL_H_
